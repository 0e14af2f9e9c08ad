/*
 * Checks how the configuration finds its data directory and workspace id from the environment, and
 * how settings are loaded, normalized, saved and merged. Each test works in its own temporary
 * directory, and environment changes are undone by a scope guard. The update tests compare three
 * things after a call: the returned settings, the copy held in memory and the exact bytes of the
 * file. Success must change them together, and failure must leave memory and file as they were.
 */
#include "kelmo/core/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "test_support.h"

namespace kelmo {
namespace {

using std::nullopt;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Sets or unsets variables for one scope and restores the previous environment afterwards.
class EnvGuard {
 public:
  // The old value is read before the new one is set. A name may appear only once in the list,
  // since a second entry would save the first entry's value as the original.
  EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : nullopt;
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // An empty optional means the variable was not set, which differs from being set to an empty
  // string, so the destructor unsets it.
  std::map<std::string, std::optional<std::string>> saved_;
};

struct EnvCase {
  const char* name;
  const char* kelmo_home;  // relative to the temp dir; nullptr: unset
  const char* xdg;         // nullptr: unset; a leading '/' means "<temp dir>" + rest
  const char* workspace_id;
  const char* expected_dir;  // relative to the temp dir
  const char* expected_id;
};

TEST(KelmoConfigTest, FromEnvTable) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  // The workspace id is taken as given, even when empty or padded with spaces. It becomes
  // "default" only when the variable is unset or, as with the bytes 0xff 0xfe, is not valid UTF-8.
  // An XDG path counts only when it is absolute; otherwise the directory under HOME is used.
  const EnvCase cases[] = {
      {"kelmo home wins", "data", "/xdg", "w1", "data", "w1"},
      {"absolute xdg", nullptr, "/xdg", nullptr, "xdg/kelmo", "default"},
      {"relative xdg ignored", nullptr, "rel/xdg", "", "home/.local/share/kelmo", ""},
      {"no xdg", nullptr, nullptr, "\xff\xfe", "home/.local/share/kelmo", "default"},
      {"empty xdg ignored", nullptr, "", " spaced ", "home/.local/share/kelmo", " spaced "},
  };
  for (const auto& c : cases) {
    // These strings are named because the guard below receives raw pointers into them.
    std::string home = root + "/home";
    std::string kelmo_home = c.kelmo_home ? root + "/" + c.kelmo_home : "";
    std::string xdg = c.xdg ? (c.xdg[0] == '/' ? root + c.xdg : std::string(c.xdg)) : "";
    // Lives for one pass of the loop, so each row starts from the original environment.
    EnvGuard env({{"HOME", home.c_str()},
                  {"KELMO_HOME", c.kelmo_home ? kelmo_home.c_str() : nullptr},
                  {"XDG_DATA_HOME", c.xdg ? xdg.c_str() : nullptr},
                  {"KELMO_WORKSPACE_ID", c.workspace_id}});
    auto config = KelmoConfig::from_env();
    ASSERT_TRUE(config) << c.name << ": " << config.error();
    const fs::path dir = tmp.path() / c.expected_dir;
    EXPECT_EQ(config->workspace_id, c.expected_id) << c.name;
    EXPECT_EQ(config->workspace_path, dir / "workspace.zuvo") << c.name;
    EXPECT_EQ(config->settings_path, dir / "settings.json") << c.name;
    EXPECT_EQ(config->sync_state_path, dir / "sync-state.json") << c.name;
    EXPECT_EQ(config->settings(), KelmoSettings{}) << c.name;
  }
  // Nothing is created at start-up.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(KelmoConfigTest, FromEnvLoadsSettingsAndFailsOnBadFiles) {
  TempDir tmp;
  EnvGuard env({{"KELMO_HOME", tmp.path().c_str()}, {"KELMO_WORKSPACE_ID", nullptr}});
  write_file(tmp / "settings.json", R"({"server_url": "https://s/", "sync_token": "t"})");
  auto config = KelmoConfig::from_env();
  ASSERT_TRUE(config);
  // The slash at the end of the stored URL is gone after loading, so the file goes through the
  // same kind of clean-up as an update.
  EXPECT_EQ(config->settings(), (KelmoSettings{"https://s", "t", nullopt}));

  write_file(tmp / "settings.json", "{");
  auto bad_json = KelmoConfig::from_env();
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().kind(), KelmoErrorKind::Json);

  // This is valid JSON, so the failure comes from checking the URL and has a different error kind
  // than the broken file above.
  write_file(tmp / "settings.json", R"({"server_url": "HTTP://S"})");
  auto bad_url = KelmoConfig::from_env();
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind(), KelmoErrorKind::InvalidServerUrl);
}

TEST(KelmoConfigTest, ClientInstanceIdIsAFreshLowercaseV4Uuid) {
  TempDir tmp;
  auto a = KelmoConfig::for_data_dir(tmp.path(), "default");
  // Same directory and workspace id as `a`, so a difference between the two ids can only come from
  // generating one per configuration object.
  auto b = KelmoConfig::for_data_dir(tmp.path(), "default");
  ASSERT_TRUE(a && b);
  const std::string& id = a->client_instance_id;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(id[i]) || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // In the 36-character form, index 14 holds the version digit and index 19 the variant, whose two
  // fixed top bits leave only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_NE(a->client_instance_id, b->client_instance_id);
}

TEST(KelmoConfigTest, UpdateSettingsNormalizesSavesAndAdopts) {
  TempDir tmp;
  auto config = KelmoConfig::for_data_dir(tmp / "data", "default");
  ASSERT_TRUE(config);
  // The three fields are treated differently: the URL loses outer spaces and both trailing
  // slashes, the page id loses its spaces, and the token is kept exactly as given.
  auto saved = config->update_settings({" https://s.example// ", " tok ", " page "});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (KelmoSettings{"https://s.example", " tok ", "page"}));
  EXPECT_EQ(config->settings(), *saved);
  EXPECT_EQ(read_file(tmp / "data" / "settings.json"),
            "{\n  \"server_url\": \"https://s.example\",\n  \"sync_token\": \" tok \",\n"
            "  \"last_viewed_page_id\": \"page\"\n}");
  EXPECT_TRUE(fs::exists(tmp / "data" / "settings.json.lock"));

  // A blank URL clears the token too: "tok" is passed in, yet the result equals empty settings and
  // the file holds an empty object.
  auto cleared = config->update_settings({"  ", "tok", nullopt});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, KelmoSettings{});
  EXPECT_EQ(read_file(tmp / "data" / "settings.json"), "{}");
}

TEST(KelmoConfigTest, InvalidUrlFailsBeforeTouchingTheDisk) {
  TempDir tmp;
  auto config = KelmoConfig::for_data_dir(tmp / "data", "default");
  ASSERT_TRUE(config);
  auto r = config->update_settings({"ftp://s", "tok", nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelmoErrorKind::InvalidServerUrl);
  // The data directory does not exist before the first successful update, so its absence shows
  // that the URL was checked before any directory, lock or file was created.
  EXPECT_FALSE(fs::exists(tmp / "data"));
  EXPECT_EQ(config->settings(), KelmoSettings{});
}

TEST(KelmoConfigTest, FailedUpdateKeepsFileAndMemory) {
  TempDir tmp;
  auto config = KelmoConfig::for_data_dir(tmp.path(), "default");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->update_settings({"http://a", "t", nullopt}));
  // Someone corrupts the file: the update refuses to overwrite what it cannot read.
  write_file(tmp / "settings.json", "{oops");
  auto r = config->update_settings({"http://b", "t2", nullopt});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), KelmoErrorKind::Json);
  // File and memory now differ on purpose: the file keeps the broken text, while the configuration
  // keeps the last settings that were saved.
  EXPECT_EQ(read_file(tmp / "settings.json"), "{oops");
  EXPECT_EQ(config->settings(), (KelmoSettings{"http://a", "t", nullopt}));
  // Updating only the page id also has to read the file first, so it fails in the same way.
  auto r2 = config->update_last_viewed_page_id("p");
  ASSERT_FALSE(r2);
  EXPECT_EQ(config->settings(), (KelmoSettings{"http://a", "t", nullopt}));
}

TEST(KelmoConfigTest, ConcurrentProcessesMergeTheirChanges) {
  TempDir tmp;
  auto a = KelmoConfig::for_data_dir(tmp.path(), "default");
  auto b = KelmoConfig::for_data_dir(tmp.path(), "default");
  ASSERT_TRUE(a && b);

  // B stores a page id after A last saw the file; A's URL change keeps B's page id.
  ASSERT_TRUE(b->update_last_viewed_page_id(" page-b "));
  // A passes "page-a", but the file holds a page id that A has not seen yet. The stored "page-b"
  // wins, while A's URL and token are accepted.
  auto from_a = a->update_settings({"http://a", "ta", "page-a"});
  ASSERT_TRUE(from_a);
  EXPECT_EQ(*from_a, (KelmoSettings{"http://a", "ta", "page-b"}));

  // A now knows page-b, so its own page change goes through.
  auto again = a->update_settings({"http://a", "ta", "page-a2"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->last_viewed_page_id, "page-a2");

  // B's page update adopts A's server and token from the file.
  auto from_b = b->update_last_viewed_page_id("  ");
  ASSERT_TRUE(from_b);
  // The blank page id clears "page-a2", which A stored in between. B never passed a URL or token,
  // so both must come from the file.
  EXPECT_EQ(*from_b, (KelmoSettings{"http://a", "ta", nullopt}));
  EXPECT_EQ(b->settings(), *from_b);
  // A cleared field is left out of the file instead of being written as null.
  EXPECT_EQ(read_file(tmp / "settings.json"),
            "{\n  \"server_url\": \"http://a\",\n  \"sync_token\": \"ta\"\n}");
}

}  // namespace
}  // namespace kelmo
