#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "app_config.hpp"
#include "fake_platform.hpp"
#include "js_util.hpp"
#include "minisign.hpp"
#include "support/http_stub.hpp"
#include "update.hpp"
#include "update_util.hpp"
#include "updater.hpp"

namespace veltora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpStub;
using test::StubResponse;
using testing::code_points;
using testing::Entry;
using testing::FakeApp;
using testing::Js;
using testing::SigningKey;
using testing::TempDir;

const std::chrono::milliseconds SIX_HOURS = std::chrono::hours(6);

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- versions, manifest, addresses -------------------------------------------------

TEST(Version, PrecedenceFollowsSemanticVersioning) {
  // In increasing order; build metadata does not count.
  const std::vector<std::string> ordered = {
      "0.9.9", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.5-rc.1", "1.0.5", "1.0.6", "1.0.10", "1.2.0", "2.0.0", "10.0.0"};
  for (size_t i = 0; i < ordered.size(); ++i) {
    auto a = parse_version(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    EXPECT_EQ(compare_versions(*a, *a), 0) << ordered[i];
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      auto b = parse_version(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[j];
      EXPECT_GT(compare_versions(*b, *a), 0) << ordered[j] << " > " << ordered[i];
    }
  }
  EXPECT_EQ(compare_versions(*parse_version("1.0.5+linux.7"), *parse_version("1.0.5")), 0);
}

TEST(Version, RefusesWhatIsNotAVersion) {
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c",
                          "1.0.0-a..b", "1.0.0 ", " 1.0.0", "v1.0.0", "1.0.0-é", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

UpdateSettings settings_for(std::string endpoint) {
  UpdateSettings s;
  s.endpoint = std::move(endpoint);
  s.current_version = "1.0.5";
  s.target = std::string(update_target());
  return s;
}

TEST(Manifest, OffersOnlyAHigherVersionForThisPlatform) {
  const UpdateSettings s = settings_for("https://exemple.fr/latest.json");
  struct Case {
    std::string version;
    std::optional<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"1.0.6", "1.0.6"}, {"v1.0.6", "1.0.6"},   {"2.0.0", "2.0.0"},        {"1.0.6-beta.1", "1.0.6-beta.1"},
      {"1.0.5", {}},      {"1.0.5+build.2", {}}, {"1.0.5-rc.1", {}},       {"1.0.4", {}},
      {"0.9.99", {}},
  };
  for (const auto& c : cases) {
    std::string body = testing::manifest(c.version, "https://exemple.fr/a.tar.gz", "SIG", s.target);
    auto update = read_manifest(body, s);
    ASSERT_EQ(update.has_value(), c.offered.has_value()) << c.version;
    if (!update) continue;
    EXPECT_EQ(update->version, *c.offered);
    EXPECT_EQ(update->url, "https://exemple.fr/a.tar.gz");
    EXPECT_EQ(update->signature, testing::base64("SIG"));
    EXPECT_EQ(update->notes, "Corrections");
    EXPECT_EQ(update->pub_date, "2025-03-01T10:00:00Z");
  }
  // Not newer: the platforms are not even looked at.
  EXPECT_FALSE(read_manifest(R"({"version": "1.0.5"})", s));
}

TEST(Manifest, RefusesBrokenManifestsInFrench) {
  const UpdateSettings s = settings_for("https://exemple.fr/latest.json");
  const std::string other = s.target == "linux-x86_64" ? "linux-aarch64" : "linux-x86_64";
  std::string deep = R"({"version": "1.0.6", "notes": )" + std::string(100, '[') + std::string(100, ']') + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "manifeste de mise à jour illisible : JSON invalide à l'octet 1"},
      {"<html>", "manifeste de mise à jour illisible : JSON invalide à l'octet 1"},
      {"{\"version\": \"1.0.6\"", "manifeste de mise à jour illisible : JSON invalide à l'octet 20"},
      {"[\"1.0.6\"]", "manifeste de mise à jour illisible : objet JSON attendu"},
      {"{\"version\": \"1.0.6\xFF\"}", "manifeste de mise à jour illisible : JSON invalide à l'octet 19"},
      {deep, "manifeste de mise à jour illisible : imbrication trop profonde"},
      {"{}", "manifeste de mise à jour sans version"},
      {"{\"version\": 106}", "manifeste de mise à jour sans version"},
      {"{\"version\": \"1.0\"}", "version invalide dans le manifeste : « 1.0 »"},
      {"{\"version\": \"1.0.6\"}", "manifeste de mise à jour sans plateformes"},
      {"{\"version\": \"1.0.6\", \"platforms\": {\"" + other + "\": {\"url\": \"u\", \"signature\": \"s\"}}}",
       "aucune version pour " + s.target + " dans le manifeste"},
      {"{\"version\": \"1.0.6\", \"platforms\": {\"" + s.target + "\": {\"signature\": \"s\"}}}",
       "manifeste de mise à jour incomplet : « url » absent pour " + s.target},
      {"{\"version\": \"1.0.6\", \"platforms\": {\"" + s.target + "\": {\"url\": \"u\", \"signature\": 5}}}",
       "manifeste de mise à jour incomplet : « signature » absent pour " + s.target},
  };
  for (const auto& [body, message] : cases) {
    try {
      read_manifest(body, s);
      ADD_FAILURE() << "accepted: " << body;
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), message) << body;
    }
  }
}

TEST(UpdateAddress, HttpsOrLoopbackOnly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://updates.veltora.fr/latest.json", std::nullopt},
      {"http://127.0.0.1:8080/latest.json", std::nullopt},
      {"http://127.9.0.1/latest.json", std::nullopt},
      {"http://localhost:1/latest.json", std::nullopt},
      {"http://[::1]:8/latest.json", std::nullopt},
      {"http://updates.veltora.fr/latest.json", "connexion non chiffrée refusée (https requis)"},
      {"http://127.0.0.1.exemple.fr/latest.json", "connexion non chiffrée refusée (https requis)"},
      {"http://[::2]/latest.json", "connexion non chiffrée refusée (https requis)"},
      {"ftp://updates.veltora.fr/latest.json", "protocole « ftp » refusé (https requis)"},
      {"file:///tmp/latest.json", "protocole « file » refusé (https requis)"},
      {"latest.json", "adresse invalide : schéma absent (l'adresse doit commencer par exemple par http://)"},
  };
  for (const auto& [url, refusal] : cases) EXPECT_EQ(refuse_address(url), refusal) << url;
}

// What an https manifest leads to comes over https too: a loopback address in it may be
// another account's server. Plain http stays for a loopback endpoint's own archive.
TEST(UpdateAddress, FromAnHttpsEndpointTheArchiveComesOverHttpsOnly) {
  const std::string https = "https://updates.veltora.fr/latest.json", local = "http://127.0.0.1:8080/latest.json";
  const std::string plain = "connexion non chiffrée refusée (https requis)";
  struct Case {
    std::string endpoint, url;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {https, "https://cdn.exemple.fr/veltora.tar.gz", std::nullopt},
      {https, "http://127.0.0.1:9/veltora.tar.gz", plain},
      {https, "http://localhost:9/veltora.tar.gz", plain},
      {https, "http://[::1]:9/veltora.tar.gz", plain},
      {https, "http://cdn.exemple.fr/veltora.tar.gz", plain},
      {local, "http://127.0.0.1:9/veltora.tar.gz", std::nullopt},
      {local, "https://cdn.exemple.fr/veltora.tar.gz", std::nullopt},
      {local, "http://cdn.exemple.fr/veltora.tar.gz", plain},
      {local, "file:///tmp/veltora.tar.gz", "protocole « file » refusé (https requis)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refuse_address(c.url, c.endpoint), c.refusal) << c.endpoint << " -> " << c.url;
}

// ---- signatures -----------------------------------------------------------------------

TEST(Minisign, ShippedKeyIsAMinisignPublicKey) {
  EXPECT_EQ(UPDATE_PUBKEY.size(), 152u);
  EXPECT_NO_THROW(minisign::decode_public_key_setting(UPDATE_PUBKEY));
}

class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    key = SigningKey::make(tmp.path() / "key");
    other = SigningKey::make(tmp.path() / "other");
  }
  // Verifies `signature` (a signature file's text) for `bytes`; the error text or "".
  std::string verify(const SigningKey& with, const std::string& bytes, const std::string& signature) {
    fs::path file = tmp.path() / "data";
    testing::write_file(file, bytes);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string result;
    try {
      minisign::verify_file(minisign::decode_public_key_setting(with.setting), minisign::parse_signature(signature), fd);
    } catch (const UpdateError& e) {
      result = e.what();
    }
    close(fd);
    return result;
  }
  TempDir tmp;
  SigningKey key, other;
};

TEST_F(Signatures, BothFormsVerifyAndEveryChangeIsRefused) {
  const std::string data = "archive de la version 1.0.6\n" + std::string(100000, 'z');
  std::string tampered = data;
  tampered[5] ^= 1;
  for (bool legacy : {false, true}) {
    std::string sig = key.sign(data, legacy, "timestamp:1 file:veltora.tar.gz");
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    EXPECT_EQ(verify(key, data, sig), "");
    EXPECT_EQ(verify(key, data, testing::base64(sig)), "") << "the manifest's Base64 form";
    EXPECT_EQ(verify(key, tampered, sig), "signature de la mise à jour invalide");
    EXPECT_EQ(verify(key, data.substr(0, data.size() / 2), sig), "signature de la mise à jour invalide");
    EXPECT_EQ(verify(other, data, sig), "la mise à jour est signée par une autre clé");
    std::string comment = sig;
    comment.replace(comment.find("timestamp:1"), 11, "timestamp:2");
    EXPECT_EQ(verify(key, data, comment), "commentaire de confiance de la mise à jour altéré");
  }
  // Another key's signature carrying our key's id still fails.
  std::string forged = other.sign(data);
  auto forged_lines = lines(forged);
  std::string our_raw = minisign::base64_decode(lines(key.sign(data))[1], "t");
  std::string their_raw = minisign::base64_decode(forged_lines[1], "t");
  their_raw.replace(2, 8, our_raw.substr(2, 8));
  forged_lines[1] = testing::base64(their_raw);
  std::string joined;
  for (const auto& l : forged_lines) joined += l + "\n";
  EXPECT_EQ(verify(key, data, joined), "signature de la mise à jour invalide");
}

TEST_F(Signatures, UnreadableSignaturesAndKeysAreRefused) {
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"", "signature de la mise à jour illisible : Base64 invalide"},
      {"pas du base64 !", "signature de la mise à jour illisible : Base64 invalide"},
      {testing::base64("bonjour"), "signature de la mise à jour illisible : fichier de signature minisign attendu"},
      {"untrusted comment: x\nRWQ=\ntrusted comment: y\nAAAA\n", "signature de la mise à jour illisible : algorithme de signature inconnu"},
  };
  for (const auto& [text, message] : signatures) {
    try {
      minisign::parse_signature(text);
      ADD_FAILURE() << text;
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  for (const std::string& setting : {std::string(""), std::string("AAAA"), testing::base64("untrusted comment: x\nAAAA\n")})
    EXPECT_THROW(minisign::decode_public_key_setting(setting), UpdateError) << setting;
}

// ---- the update loop against a stub server ---------------------------------------------

int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    key = SigningKey::make(tmp.path() / "key");
    fs::create_directories(app_dir);
    testing::write_file(app_dir / "veltora", "ancien shell");
    testing::write_file(app_dir / ENGINE_PROGRAM, "ancien moteur");
    testing::write_file(app_dir / "LISEZMOI", "1.0.5");
    testing::write_file(app_dir / INSTALL_MARK, "installée");
    fs::permissions(app_dir / "veltora", fs::perms(0755));
    fs::permissions(app_dir / ENGINE_PROGRAM, fs::perms(0755));
    fs::permissions(app_dir, fs::perms(0750));
    before = testing::snapshot(app_dir);
    settings = settings_for(stub.url("/latest.json"));
    settings.pubkey = key.setting;
    settings.install_dir = app_dir;
    settings.installed = true;
    settings.required_files = {"veltora", std::string(ENGINE_PROGRAM)};
  }

  std::vector<Entry> release(const std::string& version) {
    return {Entry::file("./veltora", "shell " + version, 0755), Entry::file("./" + std::string(ENGINE_PROGRAM), "moteur " + version, 0755),
            Entry::dir("./lib"), Entry::file("./lib/donnees.txt", "données " + version),
            Entry::symlink("./lib/lien", "donnees.txt"), Entry::file("./VERSION", version + "\n")};
  }

  // Serves the archive and a manifest for it, signed with `signature`.
  void publish(const std::string& version, const std::string& archive, const std::string& signature) {
    stub.set("GET", "/latest.json",
             StubResponse::text(testing::manifest(version, stub.url("/veltora.tar.gz"), signature, settings.target), 200,
                                "application/json"));
    stub.set("GET", "/veltora.tar.gz", StubResponse::text(archive, 200, "application/gzip"));
  }

  // Runs the task to its end; `pauses` is how many pauses get a thread.
  void run(std::size_t pauses) {
    app.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    app.tasks.blocking_left = pauses;
    update_loop(app);
  }

  void expect_untouched() {
    EXPECT_EQ(testing::snapshot(app_dir), before);
    EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"app", "key"})) << "nothing left beside the folder";
  }

  TempDir tmp;
  SigningKey key;
  fs::path app_dir = tmp.path() / "app";
  std::map<std::string, std::string> before;
  HttpStub stub;
  UpdateSettings settings;
  FakeApp app{false};
};

TEST_F(UpdateLoop, UnreachableServerIsLoggedAtEachAttemptSixHoursApart) {
  settings.endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  run(2);
  const std::string line = "[mise à jour] serveur de mise à jour injoignable : connexion impossible (" + settings.endpoint + ")";
  EXPECT_EQ(lines(app.stderr_text()), (std::vector<std::string>{line, line, line}));
  EXPECT_EQ(app.tasks.pauses, (std::vector<std::chrono::milliseconds>{SIX_HOURS, SIX_HOURS}));
  EXPECT_TRUE(app.main_window->scripts().empty()) << "never shown in the page";
  expect_untouched();
}

TEST_F(UpdateLoop, SameOrOlderVersionIsNoUpdate) {
  const std::string archive = testing::tar_gz(release("1.0.6"));
  for (const char* version : {"1.0.5", "1.0.4", "1.0.5-rc.1", "0.1.0", "204"}) {
    stub.reset();
    FakeApp fresh{false};
    if (std::string(version) == "204") {
      stub.set("GET", "/latest.json", StubResponse::status_only(204));
    } else {
      publish(version, archive, key.sign(archive));
    }
    fresh.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    fresh.tasks.blocking_left = 1;
    update_loop(fresh);
    EXPECT_EQ(fresh.stderr_text(), "") << version;
    EXPECT_EQ(fresh.tasks.pauses, std::vector<std::chrono::milliseconds>{SIX_HOURS}) << version;
    EXPECT_EQ(stub.count("GET", "/latest.json"), 2u) << version;
    EXPECT_EQ(stub.count("GET", "/veltora.tar.gz"), 0u) << version;
    expect_untouched();
  }
}

TEST_F(UpdateLoop, ArchivesThatDoNotVerifyAreNeverInstalled) {
  const std::string archive = testing::tar_gz(release("1.0.6"));
  SigningKey other = SigningKey::make(tmp.path() / "key" / "other");
  std::string good = key.sign(archive);
  std::string comment = good;
  comment.replace(comment.find("\ntrusted comment: ") + 18, 1, "X");
  struct Case {
    const char* name;
    std::string served, signature, line;
  };
  const std::vector<Case> cases = {
      {"signature of other bytes", archive, key.sign(archive + "x"), "signature de la mise à jour invalide"},
      {"another key", archive, other.sign(archive), "la mise à jour est signée par une autre clé"},
      {"tampered trusted comment", archive, comment, "commentaire de confiance de la mise à jour altéré"},
      {"truncated archive", archive.substr(0, archive.size() - 40), good, "signature de la mise à jour invalide"},
      {"no signature file", archive, "untrusted comment: x",
       "signature de la mise à jour illisible : fichier de signature minisign attendu"},
  };
  for (const auto& c : cases) {
    FakeApp fresh{false};
    stub.reset();
    publish("1.0.6", c.served, c.signature);
    fresh.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    fresh.tasks.blocking_left = 1;
    update_loop(fresh);
    const std::string line = "[mise à jour] " + c.line;
    EXPECT_EQ(lines(fresh.stderr_text()), (std::vector<std::string>{line, line})) << c.name << ": one line per attempt";
    EXPECT_EQ(fresh.tasks.pauses, std::vector<std::chrono::milliseconds>{SIX_HOURS}) << c.name;
    EXPECT_TRUE(fresh.main_window->scripts().empty()) << c.name;
    expect_untouched();
  }
}

TEST_F(UpdateLoop, AGoodUpdateIsInstalledAnnouncedAndEndsTheChecks) {
  const std::string archive = testing::tar_gz(release("1.0.6"));
  // The archive sits behind a redirect, as on a download host.
  stub.set("GET", "/latest.json",
           StubResponse::text(testing::manifest("1.0.6", stub.url("/telecharger"), key.sign(archive), settings.target)));
  stub.set("GET", "/telecharger", StubResponse::redirect(stub.url("/veltora.tar.gz")));
  stub.set("GET", "/veltora.tar.gz", StubResponse::text(archive, 200, "application/gzip"));
  run(1000);

  EXPECT_EQ(app.stderr_text(), "[mise à jour] version 1.0.6 installée\n");
  auto now = testing::snapshot(app_dir);
  EXPECT_EQ(testing::read_file(app_dir / "veltora"), "shell 1.0.6");
  EXPECT_EQ(testing::read_file(app_dir / ENGINE_PROGRAM), "moteur 1.0.6");
  EXPECT_EQ(testing::read_file(app_dir / "lib" / "lien"), "données 1.0.6");
  EXPECT_FALSE(fs::exists(app_dir / "LISEZMOI")) << "the old folder is gone whole";
  EXPECT_EQ(testing::read_file(app_dir / INSTALL_MARK), "installée") << "the new folder is still an installed copy";
  EXPECT_EQ(now.size(), 7u);
  EXPECT_EQ(fs::status(app_dir / "veltora").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(app_dir).permissions(), fs::perms(0750)) << "the folder keeps its mode";
  EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"app", "key"}));

  EXPECT_EQ(app.main_window->scripts(), std::vector<std::string>(notice_pauses().size(), notice_script("1.0.6")));
  EXPECT_EQ(app.tasks.pauses, notice_pauses());
  // A page that comes after the install is told within a second or so, for a minute at least.
  EXPECT_EQ(app.tasks.pauses.front(), std::chrono::seconds(1));
  EXPECT_GE(std::count(app.tasks.pauses.begin(), app.tasks.pauses.end(), std::chrono::seconds(1)), 60);
  EXPECT_EQ(stub.count("GET", "/latest.json"), 1u) << "no check after an install";
  EXPECT_EQ(stub.count("GET", "/veltora.tar.gz"), 1u);
  EXPECT_GT(app.tasks.blocking_left, 0u) << "the task ended by itself";
}

TEST_F(UpdateLoop, ModesAreCutToWhatOnlyTheOwnerMayChange) {
  std::vector<Entry> entries = release("1.0.6");
  entries.push_back(Entry::file("./outil", "#!/bin/sh\n", 0777));
  entries.push_back(Entry::file("./lib/partage.txt", "x", 0666));
  entries.push_back(Entry::file("./lib/a-soi.txt", "x", 0600));
  entries.push_back(Entry::file("./lib/collant", "x", 01777));
  Entry open_dir = Entry::dir("./ouvert");
  open_dir.mode = 0777;
  entries.push_back(open_dir);
  entries.push_back(Entry::file("./ouvert/f", "x", 0664));
  const std::string archive = testing::tar_gz(entries);
  publish("1.0.6", archive, key.sign(archive));
  run(1000);
  ASSERT_EQ(app.stderr_text(), "[mise à jour] version 1.0.6 installée\n");
  const std::vector<std::pair<std::string, fs::perms>> modes = {
      {"outil", fs::perms(0755)},          {"lib/partage.txt", fs::perms(0644)}, {"lib/a-soi.txt", fs::perms(0600)},
      {"lib/collant", fs::perms(0755)},    {"ouvert", fs::perms(0755)},          {"ouvert/f", fs::perms(0644)},
      {"veltora", fs::perms(0755)},        {"lib/donnees.txt", fs::perms(0644)}, {"lib", fs::perms(0755)},
  };
  for (const auto& [name, mode] : modes) EXPECT_EQ(fs::status(app_dir / name).permissions(), mode) << name;
}

TEST_F(UpdateLoop, AnArchiveOfAnotherVersionIsNeverInstalled) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  auto without_version = release("1.0.6");
  without_version.pop_back();
  auto version_link = release("1.0.6");
  version_link.back() = Entry::symlink("./VERSION", "lib/donnees.txt");
  const std::vector<Case> cases = {
      {"an older release signed long ago", release("1.0.4")},
      {"a newer one", release("1.0.7")},
      {"a pre-release of it", release("1.0.6-rc.1")},
      {"no VERSION file", without_version},
      {"VERSION is a link", version_link},
  };
  for (const auto& c : cases) {
    FakeApp fresh{false};
    stub.reset();
    const std::string archive = testing::tar_gz(c.entries);
    publish("1.0.6", archive, key.sign(archive));  // the signature verifies: only the content is wrong
    fresh.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    update_loop(fresh);
    EXPECT_EQ(fresh.stderr_text(), "[mise à jour] version de l'archive différente du manifeste\n") << c.name;
    EXPECT_TRUE(fresh.main_window->scripts().empty()) << c.name;
    expect_untouched();
  }
  // Blanks around the version are no difference; a "v" before the manifest's neither.
  auto spaced = release("1.0.6");
  spaced.back() = Entry::file("./VERSION", "  1.0.6 \r\n\n");
  const std::string archive = testing::tar_gz(spaced);
  publish("v1.0.6", archive, key.sign(archive));
  run(1000);
  EXPECT_EQ(app.stderr_text(), "[mise à jour] version 1.0.6 installée\n");
}

TEST(UpdateBuild, TheApplicationFolderNamesItsVersion) {
  EXPECT_EQ(testing::read_file(fs::path(VELTORA_EXE).parent_path() / std::string(VERSION_FILE)),
            std::string(VERSION) + "\n");
}

TEST_F(UpdateLoop, AMarkInTheArchiveIsKeptAsItIs) {
  auto entries = release("1.0.6");
  entries.push_back(Entry::file("./" + std::string(INSTALL_MARK), "marque de la version"));
  const std::string archive = testing::tar_gz(entries);
  publish("1.0.6", archive, key.sign(archive));
  run(1000);
  EXPECT_EQ(app.stderr_text(), "[mise à jour] version 1.0.6 installée\n");
  EXPECT_EQ(testing::read_file(app_dir / INSTALL_MARK), "marque de la version");
}

TEST_F(UpdateLoop, AFolderThatIsNotAnInstalledCopyIsNeverCheckedNorReplaced) {
  const std::string archive = testing::tar_gz(release("1.0.6"));
  publish("1.0.6", archive, key.sign(archive));
  settings.installed = false;
  run(1000);
  EXPECT_EQ(app.stderr_text(),
            "[mise à jour] les mises à jour ne s'appliquent qu'à une copie installée (make install) ; " +
                app_dir.string() + " n'en est pas une : aucune vérification\n");
  EXPECT_EQ(stub.count(), 0u);
  EXPECT_TRUE(app.tasks.pauses.empty()) << "the task ends at once";
  EXPECT_TRUE(app.main_window->scripts().empty());
  expect_untouched();
}

TEST(InstalledCopy, OnlyAFolderHoldingTheMarkAsAFile) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"mark", [](const fs::path& d) { testing::write_file(d / INSTALL_MARK, ""); }, true},
      {"no mark", [](const fs::path&) {}, false},
      {"mark is a folder", [](const fs::path& d) { fs::create_directory(d / INSTALL_MARK); }, false},
      {"mark is a link", [](const fs::path& d) {
         testing::write_file(d / "ailleurs", "");
         fs::create_symlink(d / "ailleurs", d / INSTALL_MARK);
       }, false},
      {"mark of another name", [](const fs::path& d) { testing::write_file(d / "installed", ""); }, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    fs::create_directories(dir);
    c.arrange(dir);
    EXPECT_EQ(is_installed_copy(dir), c.installed) << c.name;
  }
  EXPECT_FALSE(is_installed_copy(tmp.path() / "absent"));
}

TEST_F(UpdateLoop, StagingLeftoversAreRemovedBeforeEachCheck) {
  // What a closed window in the middle of an update leaves, and names that only look alike.
  testing::write_file(tmp.path() / ".app.download-a1B2c3", "archive à moitié téléchargée");
  fs::create_directories(tmp.path() / ".app.update-Zz9_8x" / "lib");
  testing::write_file(tmp.path() / ".app.update-Zz9_8x" / "veltora", "à moitié décompressé");
  const std::vector<std::string> kept = {".app.download-a1B2c", ".app.update-a1B2c3d", ".autre.update-a1B2c3",
                                         "app.update-a1B2c3", ".app.sauvegarde-a1B2c3"};
  for (const auto& name : kept) testing::write_file(tmp.path() / name, "à garder");
  stub.set("GET", "/latest.json", StubResponse::status_only(204));
  run(0);
  EXPECT_EQ(app.stderr_text(), "");
  EXPECT_EQ(stub.count("GET", "/latest.json"), 1u);
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"app", "key"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(testing::names_in(tmp.path()), expected);
  EXPECT_EQ(testing::snapshot(app_dir), before);
}

TEST_F(UpdateLoop, WhileAnotherCopyUpdatesTheFolderItsStagingStaysAndNothingIsChecked) {
  testing::write_file(tmp.path() / ".app.download-a1B2c3", "téléchargement en cours");
  stub.set("GET", "/latest.json", StubResponse::status_only(204));
  {
    // The other copy's hold on the folder, on a descriptor of its own.
    int other = ::open(app_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    FakeApp busy{false};
    busy.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    busy.tasks.blocking_left = 1;
    update_loop(busy);
    ::close(other);
    EXPECT_EQ(busy.stderr_text(), "");
    EXPECT_EQ(busy.tasks.pauses, std::vector<std::chrono::milliseconds>{SIX_HOURS}) << "checked again later";
    EXPECT_EQ(stub.count(), 0u);
    EXPECT_TRUE(fs::exists(tmp.path() / ".app.download-a1B2c3"));
  }
  run(0);
  EXPECT_EQ(stub.count("GET", "/latest.json"), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / ".app.download-a1B2c3"));
}

TEST_F(UpdateLoop, UnsafeArchivesAreRefusedAndWriteNothingOutside) {
  auto with = [&](std::vector<Entry> extra) {
    auto entries = release("1.0.6");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"parent path", with({Entry::file("../x", "évadé")}), "archive de la mise à jour refusée : chemin avec « .. » « ../x »"},
      {"parent inside", with({Entry::file("lib/../../x", "évadé")}),
       "archive de la mise à jour refusée : chemin avec « .. » « lib/../../x »"},
      {"absolute path", with({Entry::file("/tmp/veltora-evade", "évadé")}),
       "archive de la mise à jour refusée : chemin absolu « /tmp/veltora-evade »"},
      {"absolute link", with({Entry::symlink("etc", "/etc")}), "archive de la mise à jour refusée : lien absolu « etc »"},
      {"link out", with({Entry::symlink("lib/haut", "../../x")}),
       "archive de la mise à jour refusée : lien hors du dossier « lib/haut »"},
      {"link through a link", with({Entry::symlink("lib/racine", ".."), Entry::symlink("sortie", "lib/racine/..")}),
       "archive de la mise à jour refusée : lien hors du dossier « sortie »"},
      {"write through a link", with({Entry::symlink("vers-lib", "lib"), Entry::file("vers-lib/f", "x")}),
       "décompression de la mise à jour impossible : « vers-lib/f »"},
      {"hard link out", with({Entry::hardlink("copie", "../x")}),
       "archive de la mise à jour refusée : chemin avec « .. » « ../x »"},
      {"set-id program", with({Entry::file("outil", "x", 04755)}),
       "archive de la mise à jour refusée : droits set-id sur « outil »"},
      {"set-group-id program", with({Entry::file("outil", "x", 02755)}),
       "archive de la mise à jour refusée : droits set-id sur « outil »"},
      {"fifo", with({Entry::fifo("tube")}), "archive de la mise à jour refusée : fichier spécial « tube »"},
      {"device", with({Entry::char_device("null")}), "archive de la mise à jour refusée : fichier spécial « null »"},
      {"no engine", {Entry::file("veltora", "shell", 0755)},
       "archive de la mise à jour refusée : programme « " + std::string(ENGINE_PROGRAM) + " » absent"},
      {"shell not executable", {Entry::file("veltora", "shell", 0644), Entry::file(std::string(ENGINE_PROGRAM), "m", 0755)},
       "archive de la mise à jour refusée : programme « veltora » absent"},
      {"not an archive", {}, "archive de la mise à jour illisible (tronquée ou corrompue)"},
  };
  for (const auto& c : cases) {
    FakeApp fresh{false};
    stub.reset();
    std::string archive = c.entries.empty() ? std::string("pas une archive") : testing::tar_gz(c.entries);
    publish("1.0.6", archive, key.sign(archive));  // signed: only the content is wrong
    fresh.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    update_loop(fresh);
    EXPECT_EQ(fresh.stderr_text(), "[mise à jour] " + c.line + "\n") << c.name;
    expect_untouched();
    EXPECT_FALSE(fs::exists(tmp.path() / "x")) << c.name;
    EXPECT_FALSE(fs::exists("/tmp/veltora-evade")) << c.name;
  }
}

TEST_F(UpdateLoop, FailuresOfTheServiceAreLoggedInFrench) {
  const std::string archive = testing::tar_gz(release("1.0.6"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"manifest status", [&] { stub.set("GET", "/latest.json", StubResponse::status_only(500)); },
       "le serveur de mise à jour a répondu HTTP 500 (" + stub.url("/latest.json") + ")"},
      {"manifest too large",
       [&] { stub.set("GET", "/latest.json", StubResponse::text(std::string(settings.max_manifest + 1, ' '))); },
       "manifeste de mise à jour trop volumineux (plus de 1 Mio)"},
      {"archive status", [&] {
         publish("1.0.6", archive, key.sign(archive));
         stub.set("GET", "/veltora.tar.gz", StubResponse::status_only(404));
       }, "téléchargement de la mise à jour impossible : HTTP 404 (" + stub.url("/veltora.tar.gz") + ")"},
      {"archive too large", [&] {
         publish("1.0.6", archive, key.sign(archive));
         settings.max_archive = 100;
       }, "archive de la mise à jour trop volumineuse (plus de 100 octets)"},
      {"redirect to plain http", [&] {
         publish("1.0.6", archive, key.sign(archive));
         stub.set("GET", "/veltora.tar.gz", StubResponse::redirect("http://telechargement.exemple.fr/v.tar.gz?jeton=1"));
       }, "téléchargement de la mise à jour impossible : connexion non chiffrée refusée (https requis) "
          "(http://telechargement.exemple.fr/v.tar.gz)"},
      {"redirect loop", [&] {
         publish("1.0.6", archive, key.sign(archive));
         stub.set("GET", "/veltora.tar.gz", StubResponse::redirect(stub.url("/veltora.tar.gz")));
       }, "téléchargement de la mise à jour impossible : trop de redirections"},
      {"plain http endpoint", [&] { settings.endpoint = "http://updates.veltora.fr/latest.json"; },
       "adresse de mise à jour refusée : connexion non chiffrée refusée (https requis)"},
      {"bad key setting", [&] { settings.pubkey = "AAAA"; },
       "clé publique de mise à jour invalide : fichier de clé minisign attendu"},
      {"no application folder", [&] {
         publish("1.0.6", archive, key.sign(archive));
         settings.install_dir = tmp.path() / "absent";
       }, "dossier de l'application introuvable : " + (tmp.path() / "absent").string()},
  };
  const UpdateSettings original = settings;
  for (const auto& c : cases) {
    stub.reset();
    settings = original;
    c.arrange();
    FakeApp fresh{false};
    fresh.state().manage<UpdateService>(std::make_shared<LinuxUpdateService>(settings));
    update_loop(fresh);
    EXPECT_EQ(fresh.stderr_text(), "[mise à jour] " + c.line + "\n") << c.name;
    expect_untouched();
  }
}

TEST_F(UpdateLoop, AFolderThatCannotBeWrittenFailsBeforeTheDownload) {
  // Nobody, root included, may create files in a process's /proc folder.
  const std::string archive = testing::tar_gz(release("1.0.6"));
  publish("1.0.6", archive, key.sign(archive));
  settings.install_dir = "/proc/self/fdinfo";
  run(0);
  std::string err = app.stderr_text();
  EXPECT_TRUE(err.starts_with("[mise à jour] dossier de l'application non modifiable : /proc/" + std::to_string(getpid()) +
                              " ("))
      << err;
  EXPECT_EQ(lines(err).size(), 1u);
  EXPECT_EQ(stub.count("GET", "/veltora.tar.gz"), 0u);
}

// ---- the task's own logic with a scripted service ---------------------------------------

Update offer(std::string version) {
  Update u;
  u.version = std::move(version);
  return u;
}

TEST(UpdateTask, FailuresAreLoggedAndCheckedAgainUntilAnInstall) {
  FakeApp app;
  app.updates->steps = {{"réseau coupé", {}}, {{}, {}}, {{}, offer("1.0.6")}};
  app.tasks.blocking_left = 100;
  update_loop(app);
  EXPECT_EQ(app.stderr_text(), "[mise à jour] réseau coupé\n[mise à jour] version 1.0.6 installée\n");
  EXPECT_EQ(app.updates->checks, 3u);
  EXPECT_EQ(app.updates->installed, std::vector<std::string>{"1.0.6"});
  std::vector<std::chrono::milliseconds> expected{SIX_HOURS, SIX_HOURS};
  const auto notices = notice_pauses();
  expected.insert(expected.end(), notices.begin(), notices.end());
  EXPECT_EQ(app.tasks.pauses, expected);
}

TEST(UpdateTask, AFailedInstallOrUpdaterIsAnErrorLikeAnyOther) {
  FakeApp app;
  app.updates->steps = {{{}, offer("1.0.6")}};
  app.updates->install_error = "signature de la mise à jour invalide";
  app.tasks.blocking_left = 1;
  update_loop(app);
  EXPECT_EQ(app.stderr_text(), "[mise à jour] signature de la mise à jour invalide\n[mise à jour] signature de la mise à jour invalide\n");
  EXPECT_TRUE(app.main_window->scripts().empty());

  FakeApp broken;
  broken.updates->updater_error = "clé publique de mise à jour invalide";
  update_loop(broken);
  EXPECT_EQ(broken.stderr_text(), "[mise à jour] clé publique de mise à jour invalide\n");
  EXPECT_EQ(broken.updates->checks, 0u);

  FakeApp bare{false};
  update_loop(bare);
  EXPECT_EQ(bare.stderr_text(), "[mise à jour] service de mise à jour absent\n");
}

TEST(UpdateTask, TheWindowIsLookedUpBeforeEachNotice) {
  FakeApp app;
  app.updates->steps = {{{}, offer("1.0.6")}};
  app.tasks.blocking_left = 100;
  // The window goes away after the fifth notice; the period still runs out.
  app.tasks.on_sleep = [&] {
    if (app.tasks.pauses.size() == 5) app.windows.clear();
  };
  update_loop(app);
  EXPECT_EQ(app.main_window->scripts().size(), 5u);
  EXPECT_EQ(app.tasks.pauses.size(), notice_pauses().size());

  FakeApp refused;
  refused.updates->steps = {{{}, offer("1.0.6")}};
  refused.main_window->fail_eval = true;
  refused.tasks.blocking_left = 100;
  EXPECT_NO_THROW(update_loop(refused));
  EXPECT_EQ(refused.tasks.pauses.size(), notice_pauses().size());
}

TEST(UpdateTask, WithoutAThreadForAPauseTheTaskEnds) {
  FakeApp app;
  app.updates->steps = {{{}, offer("1.0.6")}};
  app.tasks.blocking_left = 3;
  update_loop(app);
  EXPECT_EQ(app.main_window->scripts().size(), 4u) << "three pauses ran, the fourth could not";
  EXPECT_EQ(app.tasks.pauses.size(), 3u);
}

TEST(NoticeScript, ToastsOncePerPageLoad) {
  const std::string message = "Mise à jour 1.0.6 installée \xC2\xB7 active au prochain lancement";
  EXPECT_EQ(notice_message("1.0.6"), message);
  const std::string page = "var window = this; var toasts = []; function toast(text) { toasts.push(text); }";
  for (int load = 0; load < 2; ++load) {
    Js js;
    js.eval(page);
    for (int i = 0; i < 3; ++i) js.eval(notice_script("1.0.6"));
    EXPECT_EQ(js.eval("toasts.length"), "1");
    EXPECT_EQ(js.string_code_points("toasts[0]"), code_points(message));
  }
  Js loading_page;  // no toast: nothing happens, nothing fails
  loading_page.eval("var window = this;");
  EXPECT_NO_THROW(loading_page.eval(notice_script("1.0.6")));
  EXPECT_EQ(loading_page.eval("String(window.__veltoraUpdateShown)"), "undefined");
}

}  // namespace
}  // namespace veltora::shell
