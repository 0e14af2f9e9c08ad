// libFuzzer target: hostile command requests against a real workspace. The first byte picks the
// command, the rest is the JSON body, where "@p" stands for a page's id and "@b" for one of its
// blocks' ids (so that edits reach real blocks). Each input starts from the same small workspace.
// Whatever the command answers, nothing may throw, the status must be one a command gives, the
// workspace must still render, and the file it saved must open again.
//
// KELMO_FUZZ_DIR names the data directory to use (a memory-backed one keeps saves cheap).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "kelmo/bridge/app_state.h"
#include "kelmo/bridge/router.h"
#include "kelmo/core/workspace.h"

namespace {

namespace asio = boost::asio;
using kelmo::KelmoConfig;
using kelmo::KelmoWorkspace;

// The first input byte modulo the table size picks the entry, so with 16 entries byte 25 gives
// index 9, delete_page. Reordering or inserting names changes which command a stored input
// reaches.
constexpr const char* kCommands[] = {"get_workspace",
                                     "get_settings",
                                     "update_settings",
                                     "update_last_viewed_page",
                                     "read_note",
                                     "update_note",
                                     "update_page",
                                     "update_page_blocks",
                                     "create_page",
                                     "delete_page",
                                     "search_pages",
                                     "sync_now",
                                     "pull_sync",
                                     "verify_sync_server",
                                     "get_sync_events_subscription",
                                     "start_sync_events_listener"};

// Every broken expectation ends here. The abort makes libFuzzer report the current input as a
// crash, and the message goes out first because nothing runs after it.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "commands fuzzer: %s\n", what.c_str());
  std::abort();
}

// The saved bytes and the ids belong together: the ids come from the same workspace whose file is
// held here, so they name real objects only after those bytes have been written back to disk.
struct Seed {
  std::filesystem::path dir;
  std::vector<uint8_t> file;
  std::string page_id;
  std::string block_id;
};

// Aborts when no config can be made, so callers get a usable value without checking. The result is
// moved out of the local holder.
KelmoConfig config_for(const std::filesystem::path& dir) {
  auto config = KelmoConfig::for_data_dir(dir, "fuzz");
  if (!config) fail("no config");
  return std::move(*config);
}

// A workspace with one page holding a few kinds of blocks, saved once; its file is the start of
// every run.
const Seed& seed() {
  // A function-local static is built on the first call only, so the workspace is created once per
  // process and later inputs reuse the same bytes and ids.
  static const Seed s = [] {
    Seed out;
    const char* env = std::getenv("KELMO_FUZZ_DIR");
    // An empty variable counts as unset. The fallback name carries the process id, so fuzzing
    // processes running side by side do not overwrite each other's files.
    out.dir = env && *env ? std::filesystem::path(env)
                          : std::filesystem::temp_directory_path() /
                                ("kelmo-commands-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    std::error_code ec;
    // Files left by an earlier process in the same directory would otherwise become part of the
    // seed. The error code overload keeps a missing file from throwing.
    for (const char* name : {"workspace.zuvo", "settings.json", "sync-state.json"})
      std::filesystem::remove(out.dir / name, ec);
    auto ws = KelmoWorkspace::open(config_for(out.dir));
    if (!ws) fail("cannot open the seed workspace");
    auto target = ws->create_page(std::string("Target"));
    auto page = ws->create_page(std::string("Fuzz"));
    if (!target || !page) fail("cannot create the seed pages");
    kelmo::UpdatePageBlocksRequest blocks{page->id, {}, std::nullopt};
    // Returns a reference into the vector so the caller can set extra fields. It holds only until
    // the next add, which may reallocate the storage, so each block must be finished before
    // another is added.
    auto add = [&](std::string kind, std::string text) -> kelmo::BlockInput& {
      kelmo::BlockInput b;
      b.kind = std::move(kind);
      b.text = std::move(text);
      return blocks.blocks.emplace_back(std::move(b));
    };
    add("heading", "Fuzz");
    auto& marked = add("paragraph", "plain bold link");
    // The runs joined together spell the block's plain text: "plain ", "bold" and " link" give
    // "plain bold link". Keep the two in step when changing either.
    marked.rich_text = {{"plain ", {}},
                        {"bold", {{"bold", {}, {}, {}}}},
                        {" link", {{"link", {}, {}, std::string("https://example.com")}}}};
    add("todo", "task").checked = true;
    add("bulleted_list", "item").list_level = 1;
    auto& link = add("page_link", "Target");
    // The link uses the id of the page created above, so the seed holds a real reference from one
    // page to another.
    link.target_page_id = target->id;
    link.target_title = "Target";
    auto done = ws->update_page_blocks(blocks);
    // Two blocks are the minimum because the id at index 1 is taken below.
    if (!done || done->blocks.size() < 2) fail("cannot fill the seed page");
    out.page_id = done->id;
    out.block_id = done->blocks[1].id;
    // The workspace is still open here, so this relies on the update having written the file
    // before it returned. An empty read means there is nothing to restore later and stops the run.
    std::ifstream file(out.dir / "workspace.zuvo", std::ios::binary);
    out.file.assign(std::istreambuf_iterator<char>(file), {});
    if (out.file.empty()) fail("the seed workspace was not saved");
    return out;
  }();
  return s;
}

// Makes one pass per mark, page first and block second, replacing each occurrence. A body of
// {"pageId":"@p"} thus reaches the command with the seed page's id in place.
std::string substitute(std::string body, const Seed& s) {
  for (auto [from, to] : {std::pair<std::string, const std::string*>{"@p", &s.page_id},
                          std::pair<std::string, const std::string*>{"@b", &s.block_id}}) {
    // The search resumes after the inserted id, not at its start, so a pass cannot match inside
    // its own replacement and loop.
    for (size_t at = body.find(from); at != std::string::npos;
         at = body.find(from, at + to->size()))
      body.replace(at, from.size(), *to);
  }
  return body;
}

// Runs one request to its end on a private io_context and returns the response. An exception or a
// missing answer aborts, so callers only look at status and body.
kelmo::bridge::HttpResponse call(const kelmo::bridge::Router& router, std::string name,
                                 std::string body) {
  kelmo::bridge::HttpRequest request;
  request.method = "POST";
  request.target = "/api/commands/" + name;
  request.headers = {{"content-type", "application/json"}, {"x-kelmo-window-id", "7"}};
  request.body = std::move(body);
  asio::io_context io;
  std::optional<kelmo::bridge::HttpResponse> answer;
  // The completion handler receives whatever escaped the coroutine as an exception pointer.
  // Rethrowing it is the way to get at the message, and the catch-all covers types not derived
  // from std::exception.
  asio::co_spawn(io, router.handle(std::move(request)),
                 [&](std::exception_ptr error, kelmo::bridge::HttpResponse response) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       fail(name + " threw: " + e.what());
                     } catch (...) {
                       fail(name + " threw");
                     }
                   }
                   answer = std::move(response);
                 });
  io.run();
  // run() returns once the context has no work left, so an empty answer means the coroutine was
  // never completed.
  if (!answer) fail(name + " never answered");
  return std::move(*answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // There is no byte to choose a command with.
  if (size == 0) return 0;
  const Seed& s = seed();
  {
    // The enclosing block closes the stream, which flushes the bytes before the workspace is
    // opened. Truncating removes any longer file the previous input saved.
    std::ofstream file(s.dir / "workspace.zuvo", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(s.file.data()),
               static_cast<std::streamsize>(s.file.size()));
  }
  std::error_code ec;
  // Settings or sync state saved by an earlier input would make the result depend on the order of
  // inputs, and a crash could not be replayed from its input alone.
  std::filesystem::remove(s.dir / "settings.json", ec);
  std::filesystem::remove(s.dir / "sync-state.json", ec);

  auto opened = KelmoWorkspace::open(config_for(s.dir));
  if (!opened) fail("cannot open the seed file: " + opened.error().message());
  auto queue = std::make_shared<kelmo::bridge::MessageQueue>();
  kelmo::bridge::AppState state;
  state.runtime.cache_path = s.dir / "workspace.zuvo";
  // The workspace is moved into the guarded holder, so from here on it is reached through the
  // state and no longer through the local result.
  state.runtime.workspace =
      std::make_shared<kelmo::bridge::AsyncGuarded<KelmoWorkspace>>(std::move(*opened));
  state.runtime.sync_lock = std::make_shared<kelmo::bridge::FairAsyncMutex>();
  state.runtime.events = kelmo::bridge::EventSender(queue);
  state.runtime.last_internal_write = std::make_shared<kelmo::bridge::InternalWriteSlot>();
  state.sync_events =
      std::make_shared<kelmo::bridge::AsyncGuarded<kelmo::bridge::SyncEventsManager>>();
  kelmo::bridge::Router router(state);

  const std::string name = kCommands[data[0] % std::size(kCommands)];
  // The byte that chose the command is left out. An input of one byte gives an empty body, which
  // is a case worth sending too.
  const std::string body =
      substitute(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), s);
  const auto answer = call(router, name, body);
  if (answer.status != 200 && answer.status != 400 && answer.status != 404)
    fail(name + " answered " + std::to_string(answer.status) + ": " + answer.body);

  // Whatever happened, the workspace still renders, and what it saved opens again.
  for (const auto& [check, check_body] :
       {std::pair<std::string, std::string>{"get_workspace", "{}"},
        {"read_note", "{\"pageId\":\"" + s.page_id + "\"}"},
        {"search_pages", "{\"query\":\"a\"}"}}) {
    const auto after = call(router, check, check_body);
    // The seed page may be missing only after a delete_page that answered 200. A refused delete
    // gets no such allowance, and the other two checks must answer 200 regardless.
    const bool page_gone = check == "read_note" && answer.status == 200 && name == "delete_page";
    if (after.status != 200 && !page_gone)
      fail("after " + name + ", " + check + " answered " + std::to_string(after.status) + ": " +
           after.body);
  }
  // This second open reads the file from disk, so it tests what was saved and not the copy the
  // router still holds in memory.
  auto reopened = KelmoWorkspace::open(config_for(s.dir));
  if (!reopened)
    fail("after " + name + " the saved file does not open: " + reopened.error().message());
  return 0;
}
