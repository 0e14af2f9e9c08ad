/*
 * Checks how JSON request bodies become typed payloads, along with two small lookups: command
 * names and cache file events. decode_payload takes a payload either as an object keyed by field
 * name or as an array in field order, and returns the value or an error whose message is compared
 * word for word. Lists of blocks, mutations and actions are decoded element by element, and one
 * bad element refuses the whole payload. The tests share no state and can run in any order.
 */
#include "kelmo/bridge/payloads.h"

#include <gtest/gtest.h>

#include "kelmo/bridge/cache_watcher.h"
#include "kelmo/bridge/commands.h"

namespace kelmo::bridge {
namespace {

using nlohmann::json;

TEST(Payloads, ObjectAndArrayFormsWithOptionalFields) {
  // Null for an optional field reads as absent, and the unknown key is ignored. Mutation entries
  // use block_id while the payload around them uses pageId, so the two levels differ in naming
  // style.
  auto page = decode_payload<UpdatePagePayload>(json::parse(
      R"({"pageId":"p","expectedRevision":null,"mutations":[{"type":"delete_block","block_id":"b"},{"type":"move_block","block_id":"c","index":1}],"unknown":true})"));
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->page_id, "p");
  EXPECT_EQ(page->expected_revision, std::nullopt);
  EXPECT_EQ(page->mutations.size(), 2u);

  // In array form position decides the field: page id, expected update time, then the list. Here
  // "t" lands in expected_updated_at.
  auto as_array = decode_payload<UpdatePageBlocksPayload>(json::parse(R"(["p","t",[]])"));
  ASSERT_TRUE(as_array.has_value());
  EXPECT_EQ(as_array->expected_updated_at, "t");
  // An optional field in the middle of an array is skipped by writing null, which keeps the later
  // positions right.
  auto note = decode_payload<UpdateNotePayload>(
      json::parse(R"(["p",null,[{"type":"append","markdown":"- x"}]])"));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->expected_updated_at, std::nullopt);

  // A missing key and an explicit null both give an empty optional.
  EXPECT_EQ(decode_payload<GetWorkspacePayload>(json::parse("{}"))->page_id, std::nullopt);
  EXPECT_EQ(decode_payload<GetWorkspacePayload>(json::parse(R"({"pageId":null})"))->page_id,
            std::nullopt);
  EXPECT_EQ(decode_payload<CreatePagePayload>(json::parse(R"({"title":"T"})"))->title, "T");
  // A payload without fields still accepts an object with extra keys, but as an array it must be
  // empty; the error table below refuses [1].
  EXPECT_TRUE(decode_payload<EmptyPayload>(json::parse(R"({"anything":1})")).has_value());
  EXPECT_TRUE(decode_payload<EmptyPayload>(json::parse("[]")).has_value());

  auto verify =
      decode_payload<VerifySyncServerPayload>(json::parse(R"({"serverUrl":"u","syncToken":"t"})"));
  ASSERT_TRUE(verify.has_value());
  EXPECT_EQ(verify->sync_token, "t");

  auto settings = decode_payload<UpdateSettingsPayload>(
      json::parse(R"({"settings":{"server_url":"u","sync_token":null}})"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->settings.server_url, "u");
  EXPECT_EQ(settings->settings.sync_token, std::nullopt);
  // The outer array holds the payload's single field and the inner one the settings themselves, in
  // the order server URL, sync token, last viewed page. That is why "p" ends up in
  // last_viewed_page_id.
  auto settings_array =
      decode_payload<UpdateSettingsPayload>(json::parse(R"([["u","t","p"]])"));
  ASSERT_TRUE(settings_array.has_value());
  EXPECT_EQ(settings_array->settings.last_viewed_page_id, "p");
}

TEST(Payloads, ErrorsNameTheProblem) {
  struct Case {
    json body;
    // A plain function pointer lets one table mix payload types. The lambdas below capture
    // nothing, so the unary plus in each row can convert them to it.
    std::string (*decode)(const json&);
    std::string expected;
  };
  // Success is reported as "ok", so a body that is accepted by mistake shows up as a text mismatch
  // instead of reading an error that is not there.
  auto read_note = [](const json& body) {
    auto r = decode_payload<ReadNotePayload>(body);
    return r ? std::string("ok") : r.error().message;
  };
  auto update_page = [](const json& body) {
    auto r = decode_payload<UpdatePagePayload>(body);
    return r ? std::string("ok") : r.error().message;
  };
  auto empty = [](const json& body) {
    auto r = decode_payload<EmptyPayload>(body);
    return r ? std::string("ok") : r.error().message;
  };
  auto get_workspace = [](const json& body) {
    auto r = decode_payload<GetWorkspacePayload>(body);
    return r ? std::string("ok") : r.error().message;
  };
  // Integers and booleans are quoted in the message, while a string is named only by its type. The
  // array form demands the full length even when the field is optional: {} is fine for
  // GetWorkspacePayload, but [] is refused with length 0.
  for (const auto& c : std::vector<Case>{
           {json::parse("{}"), +read_note, "missing field `pageId`"},
           {json::parse(R"({"pageId":null})"), +read_note, "invalid type: null, expected a string"},
           {json::parse(R"({"pageId":5})"), +read_note, "invalid type: integer `5`, expected a string"},
           {json::parse("[]"), +read_note, "invalid length 0, expected struct ReadNotePayload with 1 element"},
           {json::parse(R"(["a","b"])"), +read_note, "invalid length 2, expected struct ReadNotePayload with 1 element"},
           {json::parse("\"p\""), +read_note, "invalid type: a string, expected struct ReadNotePayload"},
           {json::parse(R"({"pageId":"p","mutations":{}})"), +update_page, "invalid type: a map, expected a sequence"},
           {json::parse(R"({"pageId":"p"})"), +update_page, "missing field `mutations`"},
           {json::parse("null"), +empty, "invalid type: null, expected struct EmptyPayload"},
           {json::parse("[1]"), +empty, "invalid length 1, expected struct EmptyPayload with 0 elements"},
           {json::parse("[]"), +get_workspace, "invalid length 0, expected struct GetWorkspacePayload with 1 element"},
           {json::parse(R"({"pageId":true})"), +get_workspace, "invalid type: boolean `true`, expected a string"},
       }) {
    EXPECT_EQ(c.decode(c.body), c.expected) << c.body.dump();
  }
}

TEST(Payloads, ModelListElementsAreDecodedAndLocated) {
  auto blocks = decode_payload<UpdatePageBlocksPayload>(json::parse(
      R"({"pageId":"p","blocks":[{"kind":"title","text":"T"},{"id":"b","kind":"todo","text":"x","checked":true}]})"));
  ASSERT_TRUE(blocks.has_value()) << blocks.error().message;
  // Stops the test before index 1 is read from a shorter list.
  ASSERT_EQ(blocks->blocks.size(), 2u);
  EXPECT_EQ(blocks->blocks[1].checked, true);

  // A bad element fails the whole payload, naming its index.
  for (const char* body :
       {R"({"pageId":"p","mutations":[{"type":"delete_block","block_id":"b"},{"type":"nope"}]})",
        R"({"pageId":"p","mutations":[{"type":"delete_block","block_id":"b"},7]})"}) {
    // In both bodies the first mutation is valid and the second is not, once for an unknown type
    // and once for not being an object. The index counts from zero, so the message must contain
    // [1].
    auto bad = decode_payload<UpdatePagePayload>(json::parse(body));
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_NE(bad.error().message.find("[1]"), std::string::npos) << bad.error().message;
  }
  auto note = decode_payload<UpdateNotePayload>(
      json::parse(R"({"pageId":"p","actions":[{"type":"append"}]})"));
  ASSERT_FALSE(note.has_value());
  // The append action lacks its text, and the message must name the missing key.
  EXPECT_NE(note.error().message.find("markdown"), std::string::npos) << note.error().message;
}

TEST(Commands, TableHoldsEveryCommandExactly) {
  // This checks that each name is present; it would not notice an extra command in the table.
  for (const char* name :
       {"get_workspace", "get_settings", "update_settings", "update_last_viewed_page", "read_note",
        "update_note", "update_page", "update_page_blocks", "create_page", "delete_page",
        "search_pages", "sync_now", "pull_sync", "verify_sync_server",
        "get_sync_events_subscription", "start_sync_events_listener"}) {
    EXPECT_NE(find_command(name), nullptr) << name;
  }
  // Lookup is by exact name: upper case, a trailing space and the empty string all miss.
  for (const char* name : {"", "GET_SETTINGS", "get_settings ", "push_sync", "stop_sync_events_listener"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

TEST(CacheWatcher, EventPathsMatchTheCacheFileByPathOrName) {
  // Nothing is read from disk, so these paths need not exist.
  const std::filesystem::path cache = "/data/kelmo/workspace.zuvo";
  struct Case {
    std::filesystem::path event;
    bool matches;
  };
  // A matching file name is enough, whatever the directory. The second row needs that rule: path
  // comparison goes element by element, so the doubled slash disappears but the dot stays and the
  // paths differ. The lock and temporary files sit beside the cache but have other names, so they
  // do not match.
  for (const auto& c : std::vector<Case>{
           {"/data/kelmo/workspace.zuvo", true},
           {"/data//kelmo/./workspace.zuvo", true},  // same file name
           {"/elsewhere/workspace.zuvo", true},
           {"/data/kelmo/workspace.zuvo.lock", false},
           {"/data/kelmo/.workspace.zuvo.tmp123", false},
           {"/data/kelmo/settings.json", false},
           {"/data/kelmo", false},
           {"", false},
       }) {
    EXPECT_EQ(event_matches_cache_path(c.event, cache), c.matches) << c.event;
  }
}

}  // namespace
}  // namespace kelmo::bridge
