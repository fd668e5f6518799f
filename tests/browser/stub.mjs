// A JSON service on the loopback address for the page tests: `routes['POST /auth/code'] =
// (req, body) => [status, answer]`, anything else answers 404; every request is recorded
// with its method, path, headers and body (parsed when it is JSON).
import http from 'node:http';

export async function startStub(routes) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { raw += c; });
    req.on('end', () => {
      let body = null;
      try { body = raw ? JSON.parse(raw) : null; } catch (e) { body = raw; }
      const path = req.url.split('?')[0];
      seen.push({ method: req.method, path, headers: req.headers, body });
      const route = routes[`${req.method} ${path}`];
      const [status, answer] = route ? route(req, body) : [404, { error: 'inconnu' }];
      const text = JSON.stringify(answer);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    async stop() { server.closeAllConnections(); await new Promise((r) => server.close(r)); },
  };
}
