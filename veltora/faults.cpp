/*
 * Turns a caught exception into a French sentence that tells the user what to do, or into a Cause,
 * a Kind with an HTTP status. Both are read from the exception's dynamic type and fields, and its
 * text serves only as a fallback wording. describe() decides what counts as a fault of the disk or
 * the store; message(), unexpected(), describe_after() and cause() ask it first and deal
 * themselves with what it leaves unworded. The helpers of the unnamed namespace map one family of
 * codes each: errno values, SQLite results, HTTP statuses, transport kinds and the model client's
 * errors.
 */
#include "veltora/faults.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/llm.hpp"
#include "veltora/sources/sources.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace veltora::faults {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DISK_FULL = "Disque plein : rien n'a été enregistré. Libère de la place puis réessaie.";
constexpr std::string_view QUOTA = "Quota de disque dépassé : rien n'a été enregistré. Libère de la place puis réessaie.";
constexpr std::string_view READ_ONLY =
    "Disque en lecture seule : rien n'a été enregistré. Vérifie que le disque est monté en écriture (ou ses droits) "
    "puis réessaie.";
constexpr std::string_view IO_ERROR =
    "Erreur d'entrée-sortie du disque : l'écriture ou la lecture a échoué. Vérifie le disque puis réessaie.";

// The leading space belongs to the result, so the sentences place their {} right against the word
// before it: a known path gives "Accès refusé (/a/b) : ...", an empty one "Accès refusé : ...".
std::string where(const fs::path& file) { return file.empty() ? std::string() : " (" + file.string() + ")"; }

// The project's own store stays where it was when its data was copied into the
// application's folder: the last copy known to be whole, unless it is the damaged one.
std::string older_copy(const fs::path& damaged) {
  // The error_code overloads keep a second failure from throwing while the first is being worded;
  // a file that cannot be examined counts as no copy.
  std::error_code ec;
  const fs::path copy = config::root() / "data" / "veltora.db";
  if (!fs::is_regular_file(copy, ec)) return "";
  // equivalent() compares the files themselves, not their spelling, so a damaged store reached
  // through a symbolic link is not offered as its own replacement.
  if (!damaged.empty() && fs::equivalent(copy, damaged, ec)) return "";
  return fmt::format(" Une copie antérieure se trouve dans {}.", copy.string());
}

// A code without a sentence gives nullopt, which describe() passes on so that its callers choose
// their own fallback.
std::optional<std::string> of_errno(int err, const fs::path& file) {
  switch (err) {
    case ENOSPC: return std::string(DISK_FULL);
    case EDQUOT: return std::string(QUOTA);
    case EROFS: return std::string(READ_ONLY);
    case EIO: return std::string(IO_ERROR);
    case EISDIR:
      return fmt::format("{} est un dossier alors qu'un fichier est attendu : renomme ou déplace ce dossier puis réessaie.",
                         file.empty() ? std::string("Le chemin") : file.string());
    case ENOTDIR:
      return fmt::format("Un élément du chemin{} n'est pas un dossier : corrige le chemin puis réessaie.", where(file));
    case EACCES:
    case EPERM: return fmt::format("Accès refusé{} : vérifie les droits du fichier et de son dossier.", where(file));
    default: return std::nullopt;
  }
}

// Whether `path` lies on a file system mounted read-only.
bool on_read_only_disk(const fs::path& path) {
  // errno is read only once access() has failed, since a success leaves an old value in it. EROFS
  // tells the mount apart from missing rights, which give EACCES.
  return !path.empty() && ::access(path.c_str(), W_OK) != 0 && errno == EROFS;
}

std::optional<std::string> of_store(const db::DbError& e) {
  // SQLite keeps the primary result in the low byte of an extended code: SQLITE_IOERR_FSYNC, 1034,
  // masked with 0xff gives 10, SQLITE_IOERR. Without the mask the extended codes would all fall to
  // the default.
  switch (e.code & 0xff) {
    case SQLITE_FULL: return std::string(DISK_FULL);
    case SQLITE_READONLY:
      // SQLite says the same of a read-only mount and of a file the user may not write;
      // which one it meets depends on the files it found there, the cause does not.
      if (on_read_only_disk(e.file)) return std::string(READ_ONLY);
      return fmt::format(
          "Base en lecture seule{} : rien n'a été enregistré. Vérifie que le disque est monté en écriture et que le "
          "fichier t'appartient, puis réessaie.",
          where(e.file));
    case SQLITE_IOERR: return std::string(IO_ERROR);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return fmt::format(
          "Base endommagée{} : elle ne peut plus être lue. Ferme Veltora, puis remplace ce fichier par une copie "
          "saine (ou renomme-le pour repartir d'une base vide).{}",
          where(e.file), older_copy(e.file));
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return std::string(STORE_BUSY);
    // The folder is tested here rather than the file: a store that does not exist yet makes
    // access() fail with ENOENT, which says nothing of the mount.
    case SQLITE_CANTOPEN:
      // A store in a folder of a read-only disk cannot make the files it works with.
      if (on_read_only_disk(e.file.parent_path())) return std::string(READ_ONLY);
      return fmt::format("Base impossible à ouvrir{} : vérifie que son dossier existe et t'est accessible.",
                         where(e.file));
    case SQLITE_PERM:
    case SQLITE_AUTH: return fmt::format("Accès à la base refusé{} : vérifie ses droits.", where(e.file));
    default: return std::nullopt;
  }
}

// 529 has to be tested before the range from 500 up, or an overloaded service would be reported as
// down. Whatever no test claims, 400 or 304 for instance, ends as refused.
Kind of_status(int status) {
  if (status == 401 || status == 403) return Kind::denied;
  if (status == 404) return Kind::not_found;
  if (status == 429) return Kind::rate;
  if (status == 529) return Kind::overloaded;
  if (status >= 500) return Kind::down;
  return Kind::refused;
}

Kind of_transport(http::TransportError::Kind kind) {
  using K = http::TransportError::Kind;
  switch (kind) {
    case K::connect: return Kind::unreachable;
    case K::resolve: return Kind::unknown_host;
    case K::timeout: return Kind::timeout;
    case K::broken: return Kind::broken;
    case K::tls: return Kind::tls;
    case K::redirects: return Kind::redirects;
    case K::protocol:
    case K::other: return Kind::other;
  }
  // The switch has no default, so a compiler can warn of an enumerator added without a case; this
  // return serves a value outside the enumeration.
  return Kind::other;
}

// The order of the tests decides. A status of 0 means no answer came, so the Cause carries no
// status either; the error's own "overloaded_error" type wins over its status; and the 2xx test
// must precede of_status(), which would call a 200 refused.
Cause of_model(const llm::ApiError& e) {
  if (dynamic_cast<const llm::AuthenticationError*>(&e)) return {Kind::auth, e.status};
  if (dynamic_cast<const llm::ConnectionError*>(&e) || e.status == 0)
    return {e.type == "timeout" ? Kind::timeout : Kind::unreachable, 0};
  if (e.type == "overloaded_error") return {Kind::overloaded, e.status};
  // An answer that came back whole but could not be read.
  if (e.status >= 200 && e.status < 300) return {Kind::answer, e.status};
  return {of_status(e.status), e.status};
}

}  // namespace

// Gives a fragment to insert in a longer message, hence no capital and no advice. A code without a
// wording here takes the system's own text, so the result is not limited to the listed cases.
std::string reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "accès refusé";
    case EROFS: return "disque en lecture seule";
    case ENOSPC: return "disque plein";
    case EDQUOT: return "quota de disque dépassé";
    case EFBIG: return "taille de fichier limitée";
    case ENOTDIR: return "un élément du chemin n'est pas un dossier";
    case EISDIR: return "un dossier se trouve à la place du fichier";
    case EIO: return "erreur d'entrée-sortie";
    default: return std::error_code(err, std::generic_category()).message();
  }
}

std::optional<std::string> describe(const std::exception& error) {
  if (const auto* store = dynamic_cast<const db::DbError*>(&error)) return of_store(*store);
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code ec = system->code();
    // A number means an errno only in these two categories: 28 is ENOSPC on Linux, but another
    // library's category may give 28 any meaning.
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return std::nullopt;
    fs::path file;
    // Only a filesystem_error knows a path, and only its first one is used; for a plain
    // system_error the path stays empty and the sentence does without it.
    if (const auto* f = dynamic_cast<const fs::filesystem_error*>(&error)) file = f->path1();
    return of_errno(ec.value(), file);
  }
  return std::nullopt;
}

std::optional<std::string> describe_after(const std::exception& error, long long kept, std::string_view one,
                                          std::string_view many) {
  auto text = describe(error);
  if (!text || kept <= 0) return text;
  // Brings both families of error to one errno value, so that a single test below recognises a
  // full disk. With 0 the sentence of describe() is returned unchanged.
  int err = 0;
  if (const auto* store = dynamic_cast<const db::DbError*>(&error)) {
    if ((store->code & 0xff) == SQLITE_FULL) err = ENOSPC;
  } else if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    // The value can be read as an errno without checking its category again: describe() has worded
    // this error, which it does only for the generic and system categories.
    err = system->code().value();
  }
  if (err != ENOSPC && err != EDQUOT) return text;
  return fmt::format("{} {} avant que {} ; la suite n'a pas été enregistrée. Libère de la place puis réessaie.", kept,
                     kept == 1 ? one : many, err == ENOSPC ? "le disque soit plein" : "le quota de disque soit dépassé");
}

std::string message(const std::exception& error) {
  if (auto text = describe(error)) return *text;
  return error.what();
}

// describe() comes first so that a disk fault keeps its advice; the listed types then show their
// text bare, and only the rest gets the prefix that calls it unexpected.
std::string unexpected(const std::exception& error) {
  if (auto text = describe(error)) return *text;
  if (dynamic_cast<const InputError*>(&error) || dynamic_cast<const OperationError*>(&error) ||
      dynamic_cast<const AuthError*>(&error) || dynamic_cast<const LLMError*>(&error) ||
      dynamic_cast<const ValueError*>(&error))
    return error.what();
  return fmt::format("Erreur inattendue du moteur : {}", error.what());
}

// The first match wins, so the order is part of the result. A store error that describe() words, a
// busy store included, is Kind::disk; one it does not word, such as a constraint violation, is
// Kind::store. LLMError comes after ApiError so that a model error with a status keeps it.
Cause cause(const std::exception& error) {
  if (describe(error)) return {Kind::disk, 0};
  if (dynamic_cast<const db::DbError*>(&error)) return {Kind::store, 0};
  if (const auto* op = dynamic_cast<const OperationError*>(&error)) return {op->kind, 0};
  if (const auto* model = dynamic_cast<const llm::ApiError*>(&error)) return of_model(*model);
  if (const auto* status = dynamic_cast<const http::StatusError*>(&error)) return {of_status(status->status), status->status};
  if (const auto* transport = dynamic_cast<const http::TransportError*>(&error)) return {of_transport(transport->kind), 0};
  if (dynamic_cast<const http::TooLargeError*>(&error)) return {Kind::too_large, 0};
  if (dynamic_cast<const sources::AnswerError*>(&error) || dynamic_cast<const LLMError*>(&error)) return {Kind::answer, 0};
  return {};
}

// The pointer must hold an exception, since rethrowing a null one is undefined. Something thrown
// that is not a std::exception gives the default Cause, Kind::other with status 0.
Cause cause(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return cause(e);
  } catch (...) {
    return {};
  }
}

// The views point to string literals, so they stay valid for as long as the program runs.
std::optional<std::string_view> model_sentence(Kind kind) {
  switch (kind) {
    case Kind::timeout: return "Le service du modèle ne répond pas. Réessaie dans un instant.";
    case Kind::unreachable:
      return "Le service du modèle est injoignable : vérifie ta connexion internet, puis réessaie.";
    case Kind::overloaded: return "Le service du modèle est surchargé. Réessaie dans quelques minutes.";
    case Kind::rate: return "Le service du modèle a reçu trop de demandes à la fois. Réessaie dans une minute.";
    case Kind::down: return "Le service du modèle est en panne. Réessaie plus tard.";
    case Kind::denied:
    case Kind::not_found:
    case Kind::refused: return "Le service du modèle a refusé la demande.";
    case Kind::answer: return "La réponse du modèle était inutilisable. Réessaie.";
    default: return std::nullopt;
  }
}

}  // namespace veltora::faults
