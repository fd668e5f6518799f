/*
 * Loads, saves and removes a mailbox token, in the keychain when it is available and otherwise in
 * a file. The three operations find the item through keychain_account(), so that name must come
 * out the same each time.
 */
#include "veltora/sources/token_store.hpp"

#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/keychain.hpp"

#include <fmt/format.h>

#include <system_error>

namespace veltora::sources::token_store {

namespace {

void remove_file(const fs::path& file) {
  std::error_code ec;
  // A file already absent is not an error.
  if (!fs::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw OperationError(fmt::format("Suppression du jeton impossible : {} ({})", file.string(), ec.message()));
}

}  // namespace

std::string keychain_account(const Place& place) {
  std::error_code ec;
  // The weak form accepts a path whose file does not exist, the usual case once the token is in
  // the keychain.
  fs::path resolved = fs::weakly_canonical(place.file, ec);
  return std::string(place.provider) + ":" + (ec ? fs::absolute(place.file).string() : resolved.string());
}

std::optional<std::string> load(const Place& place) {
  if (!keychain::available()) return disk::read_file_if_exists(place.file);
  const std::string account = keychain_account(place);
  if (auto stored = keychain::get_token(account)) return stored;
  if (!place.adopt_file) return std::nullopt;
  auto text = disk::read_file_if_exists(place.file);
  if (!text) return std::nullopt;
  // A keychain that refuses it leaves the file, tried again at the next load.
  if (keychain::set(account, *text)) {
    std::error_code ec;
    // A failed deletion is ignored: the keychain already holds the token and is read first.
    fs::remove(place.file, ec);
    if (place.log) place.log->info("{}", place.adopted_line);
  }
  return text;
}

void save(const Place& place, const std::string& token) {
  if (keychain::available() && keychain::set(keychain_account(place), token)) {
    // A leftover older file could otherwise be adopted later in place of this token.
    if (place.adopt_file) remove_file(place.file);
    return;
  }
  disk::write_secret_file(place.file, token);
}

void remove(const Place& place) {
  if (keychain::available()) keychain::remove(keychain_account(place));
  remove_file(place.file);
}

}  // namespace veltora::sources::token_store
