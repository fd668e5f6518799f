// A small valid PDF (one page per text, ASCII, Helvetica), as the engine's CV reader needs.
export function makePdf(pages) {
  const literal = (line) => '(' + line.replace(/[()\\]/g, (c) => '\\' + c) + ')';
  const content = (text) => {
    if (!text) return '';
    return 'BT /F1 10 Tf 12 TL 40 800 Td ' +
      text.split('\n').map((line) => literal(line) + ' Tj').join(' T* ') + ' ET';
  };
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [' + pages.map((_, i) => `${4 + 2 * i} 0 R `).join('') + '] /Count ' + pages.length + ' >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
  ];
  pages.forEach((text, i) => {
    objects.push('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> ' +
      `/Contents ${5 + 2 * i} 0 R >>`);
    const c = content(text);
    objects.push(`<< /Length ${c.length} >>\nstream\n${c}\nendstream`);
  });
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += String(off).padStart(10, '0') + ' 00000 n \n';
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}
