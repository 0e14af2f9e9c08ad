// Markdown files as page blocks, parsed with cmark-gfm (CommonMark with the table and task list
// extensions). What the parser finds is mapped onto the block kinds and the three inline marks of
// a page; everything else keeps its text and is named in a notice with its line.

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <map>
#include <memory>

#include "kelmo/tools/markdown.h"

namespace kelmo::tools {
namespace {

// List nesting beyond this is kept as text: a hostile file may nest thousands deep.
constexpr int kMaxListDepth = 64;

// Gives back a copy, so the result stays valid after the viewed text is gone. Text made up of
// blanks and line ends alone gives "".
std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The extension nodes ("table", "tasklist") get their type values at run time when they are
// registered, so they cannot be switch cases and are told apart by this name. A null name becomes
// "" because a std::string must not be built from null.
std::string node_type(cmark_node* n) {
  const char* t = cmark_node_get_type_string(n);
  return t ? t : "";
}

// Nodes that hold no literal of their own give null, which is read as empty text here.
std::string literal(cmark_node* n) {
  const char* l = cmark_node_get_literal(n);
  return l ? l : "";
}

// The marks in force at one point of a block's inline content. If both targets were set, append
// would take page_id.
struct Marks {
  bool code = false;
  // Set but empty is a real state: "[a]()" gives a link whose destination is "", and its text
  // still gets an href mark.
  std::optional<std::string> href;
  std::optional<std::string> page_id;
};

// Walks the parsed tree in document order and appends finished blocks to out_. top picks the
// handler for a block, the handlers collect text through inlines or plain_text, and losses gather
// in seen_ until convert turns them into notices. It keeps a reference to the lookup and views
// into the text, so both must outlive it, and it serves for one conversion.
class Converter {
 public:
  // Cuts the text into lines that source_lines can look up by the parser's line numbers. The loop
  // runs one step past the end so that a last line without a line end is stored too; "a\r\nb"
  // gives "a" and "b".
  Converter(std::string_view text, const LinkPageLookup& page_of) : page_of_(page_of) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      // Lines end as the parser ends them: "\n", "\r\n" or "\r".
      if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
        lines_.emplace_back(text.substr(start, i - start));
        // Steps over the second half of "\r\n". Otherwise the pair would count as two line ends
        // and later line numbers would be off by one.
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
  }

  ParsedMarkdown convert(cmark_node* document) {
    for (cmark_node* n = cmark_node_first_child(document); n && !stopped_; n = cmark_node_next(n))
      top(n);
    // The map yields notices in the order of their messages, so they still have to be sorted by
    // line.
    for (const auto& [message, seen] : seen_) {
      std::string text = message;
      if (seen.count > 1) text += " (" + std::to_string(seen.count) + " times)";
      out_.notices.push_back(ImportNotice{seen.first_line, std::move(text)});
    }
    // A stable sort keeps notices of the same line in message order, so the same file gives the
    // same list.
    std::stable_sort(out_.notices.begin(), out_.notices.end(),
                     [](const ImportNotice& a, const ImportNotice& b) { return a.line < b.line; });
    // Leaves out_ moved from, so convert cannot be called a second time.
    return std::move(out_);
  }

 private:
  struct Seen {
    int first_line = 0;
    int count = 0;
  };

  // One notice per kind of loss, at its first line, with a count.
  void notice(cmark_node* n, const std::string& message) {
    int line = cmark_node_get_start_line(n);
    // A node without a position of its own takes the line of its nearest ancestor that has one. If
    // none has, the line stays at 0 or below.
    for (cmark_node* p = n; line <= 0 && p; p = cmark_node_parent(p))
      line = cmark_node_get_start_line(p);
    Seen& seen = seen_[message];
    // The handlers meet nodes in document order, so the first call for a message brings its first
    // line; later calls just raise the count.
    if (seen.count++ == 0) seen.first_line = line;
  }

  std::string source_lines(cmark_node* n) {
    const int first = cmark_node_get_start_line(n);
    const int last = cmark_node_get_end_line(n);
    std::string out;
    // Parser lines count from 1 and the last one is included. A start line of 0 gives no text, and
    // an end line past the stored lines is cut off.
    for (int l = first; l >= 1 && l <= last && static_cast<std::size_t>(l) <= lines_.size(); ++l) {
      if (!out.empty()) out += '\n';
      out += lines_[static_cast<std::size_t>(l - 1)];
    }
    return out;
  }

  // Everything a node holds as text, blocks on lines of their own. Iterative: nesting may be deep.
  static std::string plain_text(cmark_node* root) {
    // Literals and breaks are what gets written: a link leaves its label but not its destination,
    // and a list leaves the text of its items without their markers.
    std::string out;
    cmark_iter* it = cmark_iter_new(root);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node* n = cmark_iter_get_node(it);
      const cmark_node_type t = cmark_node_get_type(n);
      if (ev == CMARK_EVENT_ENTER) {
        if (t == CMARK_NODE_TEXT || t == CMARK_NODE_CODE || t == CMARK_NODE_HTML_INLINE ||
            t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK) {
          std::string l = literal(n);
          if ((t == CMARK_NODE_CODE_BLOCK || t == CMARK_NODE_HTML_BLOCK) && !l.empty() &&
              l.back() == '\n')
            l.pop_back();
          out += l;
        } else if (t == CMARK_NODE_SOFTBREAK || t == CMARK_NODE_LINEBREAK) {
          out += '\n';
        }
      } else if (n != root &&
                 (cmark_node_get_type(n) & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_BLOCK) {
        // A block that ends before the root does ends its line.
        if (cmark_node_next(n) && !out.empty() && out.back() != '\n') out += '\n';
      }
    }
    cmark_iter_free(it);
    return out;
  }

  // Adds text to the last span when the marks are equal, else starts a new one. As emphasis sets
  // no mark, "a *b* c" arrives as "a ", "b" and " c" and ends as the one span "a b c". paragraph
  // relies on this when it tests for a single span.
  static void append(std::vector<RichTextSpanInput>& spans, std::string text, const Marks& m) {
    if (text.empty()) return;
    std::vector<InlineMarkInput> marks;
    // The code mark goes in before the link mark in all cases, since the comparison below depends
    // on the order of the marks.
    if (m.code) marks.push_back(InlineMarkInput{"inline_code", {}, {}, {}});
    if (m.page_id) {
      marks.push_back(InlineMarkInput{"page_link", m.page_id, {}, {}});
    } else if (m.href) {
      marks.push_back(InlineMarkInput{"href", {}, {}, m.href});
    }
    if (!spans.empty() && spans.back().marks == marks) {
      spans.back().text += text;
      return;
    }
    spans.push_back(RichTextSpanInput{std::move(text), std::move(marks)});
  }

  // The inline content of a block as spans. Iterative, with the open links on a stack.
  std::vector<RichTextSpanInput> inlines(cmark_node* block) {
    std::vector<RichTextSpanInput> spans;
    // The unmarked entry at the bottom is not popped, so back() is valid outside links too.
    std::vector<Marks> stack{Marks{}};
    cmark_iter* it = cmark_iter_new(block);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it)) != CMARK_EVENT_DONE) {
      cmark_node* n = cmark_iter_get_node(it);
      if (n == block) continue;
      const cmark_node_type t = cmark_node_get_type(n);
      const std::string type = node_type(n);
      if (ev == CMARK_EVENT_EXIT) {
        // Must match the push on entering a link or image, or later text would carry the wrong
        // target.
        if (t == CMARK_NODE_LINK || t == CMARK_NODE_IMAGE) stack.pop_back();
        continue;
      }
      // This reference dies when the stack grows, so the link case works on a copy and pushes that
      // last.
      const Marks& m = stack.back();
      switch (t) {
        case CMARK_NODE_TEXT:
          append(spans, literal(n), m);
          break;
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: {
          // The line feed keeps the target of the link around it, so a label that runs over two
          // lines stays one span.
          Marks plain = m;
          plain.code = false;
          append(spans, "\n", plain);
          break;
        }
        case CMARK_NODE_CODE: {
          Marks code = m;
          code.code = true;
          append(spans, literal(n), code);
          break;
        }
        case CMARK_NODE_HTML_INLINE:
          notice(n, "inline HTML is kept as text");
          append(spans, literal(n), m);
          break;
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG:
          // Nothing is appended here: the text inside follows as nodes of its own.
          notice(n, "emphasis is kept as plain text");
          break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE: {
          Marks inner = m;
          const char* url = cmark_node_get_url(n);
          const std::string destination = url ? url : "";
          if (t == CMARK_NODE_IMAGE) notice(n, "an image is kept as a link to its file");
          // The outermost target wins, because a span carries one link at most. An image inside a
          // link therefore takes the link's target.
          if (!inner.page_id && !inner.href) {
            // Images are not looked up as pages; their destination becomes a plain href, as does
            // that of a link the lookup does not know.
            if (auto page = t == CMARK_NODE_LINK ? page_of_(destination) : std::nullopt) {
              inner.page_id = page->id;
            } else {
              inner.href = destination;
            }
          }
          // Pushed even when the target did not change, so that the pop on exit has its partner.
          stack.push_back(std::move(inner));
          break;
        }
        default:
          if (type == "strikethrough") {
            notice(n, "strikethrough is kept as plain text");
          } else if ((t & CMARK_NODE_TYPE_MASK) == CMARK_NODE_TYPE_INLINE) {
            notice(n, type + " is kept as text");
            append(spans, literal(n), m);
          }
          break;
      }
    }
    cmark_iter_free(it);
    return spans;
  }

  static std::string text_of(const std::vector<RichTextSpanInput>& spans) {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
  }

  static BlockInput text_block(std::string kind, std::vector<RichTextSpanInput> spans) {
    BlockInput b;
    b.kind = std::move(kind);
    // The text has to be built before the spans are moved away in the next step. It is the spans
    // joined with nothing between, so both forms of the block agree.
    b.text = text_of(spans);
    b.rich_text = std::move(spans);
    return b;
  }

  void add(BlockInput block) { out_.blocks.push_back(std::move(block)); }

  void add_kept_as_text(cmark_node* n, std::string text, const std::string& what) {
    notice(n, what + " is kept as text");
    BlockInput b;
    b.kind = "paragraph";
    b.text = std::move(text);
    // Empty text gives a block without spans, but the block is still added.
    if (!b.text.empty()) b.rich_text.push_back(RichTextSpanInput{b.text, {}});
    add(std::move(b));
  }

  void heading(cmark_node* n) {
    const int level = cmark_node_get_heading_level(n);
    std::vector<RichTextSpanInput> spans = inlines(n);
    // The first level 1 heading gives the page its title. If no block came before it, it is taken
    // out of the content; otherwise it is also kept below as a heading_1 block. Later level 1
    // headings are ordinary blocks.
    if (level == 1 && !out_.heading_title) {
      out_.heading_title = trim(text_of(spans));
      // Copied, not moved, because the heading may still become a block below.
      out_.heading_rich_text = spans;
      if (out_.blocks.empty()) {
        out_.title_opens_file = true;
        return;
      }
    }
    if (level > 3) notice(n, "a heading of level " + std::to_string(level) + " is kept as level 3");
    const char* kinds[] = {"heading_1", "heading_2", "heading_3"};
    // Level 5 is clamped to 3, which picks index 2, "heading_3".
    add(text_block(kinds[std::clamp(level, 1, 3) - 1], std::move(spans)));
  }

  void paragraph(cmark_node* n) {
    std::vector<RichTextSpanInput> spans = inlines(n);
    const std::string text = text_of(spans);
    // "[[Title]]" alone: a link to the page of that title, as in notes.
    const std::string source = trim(source_lines(n));
    const std::string plain = trim(text);
    // The source is tested as well as the text because "\[\[Title]]" reads as "[[Title]]" but was
    // escaped to stay plain. One span without marks rules out links and code between the brackets.
    if (source.size() >= 4 && source.starts_with("[[") && plain.starts_with("[[") &&
        plain.ends_with("]]") && spans.size() == 1 && spans[0].marks.empty()) {
      // "[[" and "]]" cannot overlap, so plain has at least 4 characters and the subtraction
      // cannot wrap. "[[ Roadmap ]]" has 13, so 9 are taken from position 2 and trimmed to
      // "Roadmap". Brackets around nothing but blanks stay a paragraph.
      const std::string inner = trim(std::string_view(plain).substr(2, plain.size() - 4));
      if (!inner.empty()) {
        BlockInput b;
        b.kind = "page_link";
        b.text = inner;
        // No page is looked up here; the block carries the title without an id.
        b.target_title = inner;
        add(std::move(b));
        return;
      }
    }
    // A link alone that names another page by its title is a page link block.
    cmark_node* only = cmark_node_first_child(n);
    if (only && !cmark_node_next(only) && cmark_node_get_type(only) == CMARK_NODE_LINK &&
        spans.size() == 1 && spans[0].marks.size() == 1 && spans[0].marks[0].kind == "page_link") {
      const char* url = cmark_node_get_url(only);
      // The mark holds just the id, so the lookup is asked again for the title. A label that
      // differs from the title would be lost in a page link block, so such a link stays a
      // paragraph with its mark.
      if (auto page = page_of_(url ? url : ""); page && page->title == spans[0].text) {
        BlockInput b;
        b.kind = "page_link";
        b.text = page->title;
        b.target_page_id = page->id;
        b.target_title = page->title;
        add(std::move(b));
        return;
      }
    }
    add(text_block("paragraph", std::move(spans)));
  }

  void quote(cmark_node* n) {
    std::vector<RichTextSpanInput> spans;
    for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
      // A quote becomes a single block, so its parts are joined by an empty line: plain paragraphs
      // "a" and "b" end as one span "a\n\nb".
      if (c != cmark_node_first_child(n)) append(spans, "\n\n", Marks{});
      if (cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH) {
        for (auto& s : inlines(c)) {
          if (!spans.empty() && spans.back().marks == s.marks) {
            spans.back().text += s.text;
          } else {
            spans.push_back(std::move(s));
          }
        }
      } else {
        notice(c, "a " + describe(c) + " inside a quote is kept as text");
        append(spans, plain_text(c), Marks{});
      }
    }
    add(text_block("quote", std::move(spans)));
  }

  void code_block(cmark_node* n) {
    std::string text = literal(n);
    // Takes off the one line feed that closes the last line. Empty lines at the end of the code
    // are kept.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const char* info = cmark_node_get_fence_info(n);
    if (info && *info) notice(n, "the language of a code block is not kept");
    BlockInput b;
    b.kind = "code";
    b.text = text;
    if (!text.empty()) b.rich_text.push_back(RichTextSpanInput{text, {}});
    add(std::move(b));
  }

  // Writes the items as a flat run of blocks, in which nesting survives as list_level alone. The
  // recursion goes through nested lists, so the depth limit also bounds the call stack.
  void list(cmark_node* n, int depth) {
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    for (cmark_node* item = cmark_node_first_child(n); item && !stopped_;
         item = cmark_node_next(item)) {
      const bool task = node_type(item) == "tasklist";
      std::vector<RichTextSpanInput> spans;
      cmark_node* c = cmark_node_first_child(item);
      // Paragraphs that open the item are its text; what follows becomes blocks after it.
      for (bool first = true; c && cmark_node_get_type(c) == CMARK_NODE_PARAGRAPH;
           c = cmark_node_next(c), first = false) {
        if (!first) append(spans, "\n\n", Marks{});
        for (auto& s : inlines(c)) {
          if (!spans.empty() && spans.back().marks == s.marks) {
            spans.back().text += s.text;
          } else {
            spans.push_back(std::move(s));
          }
        }
      }
      BlockInput b = text_block(task      ? "todo"
                                : ordered ? "numbered_list_item"
                                          : "bulleted_list_item",
                                std::move(spans));
      b.list_level = static_cast<std::uint32_t>(depth);
      if (task) b.checked = cmark_gfm_extensions_get_tasklist_item_checked(item);
      add(std::move(b));
      // Goes on where the paragraph loop stopped. A paragraph that follows a nested list is thus a
      // block of its own, not part of the item's text.
      for (; c && !stopped_; c = cmark_node_next(c)) {
        if (cmark_node_get_type(c) == CMARK_NODE_LIST) {
          // Lists at depths 0 to 63 become items; one that would be at depth 64 is flattened into
          // a single paragraph.
          if (depth + 1 >= kMaxListDepth) {
            add_kept_as_text(c, plain_text(c),
                             "a list nested " + std::to_string(kMaxListDepth) + " levels deep");
          } else {
            list(c, depth + 1);
          }
        } else {
          top(c);
        }
      }
    }
  }

  static std::string describe(cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_LIST:
        return "list";
      case CMARK_NODE_BLOCK_QUOTE:
        return "nested quote";
      case CMARK_NODE_CODE_BLOCK:
        return "code block";
      case CMARK_NODE_HEADING:
        return "heading";
      case CMARK_NODE_HTML_BLOCK:
        return "HTML block";
      case CMARK_NODE_THEMATIC_BREAK:
        return "divider";
      default:
        return node_type(n);
    }
  }

  // Sends a block to its handler, for children of the document and for those inside list items.
  // Kinds without a case are kept as text at the end.
  void top(cmark_node* n) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_HEADING:
        heading(n);
        return;
      case CMARK_NODE_PARAGRAPH:
        paragraph(n);
        return;
      case CMARK_NODE_LIST:
        list(n, 0);
        return;
      case CMARK_NODE_BLOCK_QUOTE:
        quote(n);
        return;
      case CMARK_NODE_CODE_BLOCK:
        code_block(n);
        return;
      case CMARK_NODE_THEMATIC_BREAK: {
        BlockInput b;
        b.kind = "divider";
        add(std::move(b));
        return;
      }
      case CMARK_NODE_HTML_BLOCK: {
        std::string html = literal(n);
        // The page list an export writes at the end of the index page: not content.
        if (trim(html) == kPageListMarker) {
          // The loops in convert and list test this flag, so nothing after the marker is read,
          // even when it stands inside a list item.
          stopped_ = true;
          return;
        }
        add_kept_as_text(n, trim(html), "HTML");
        return;
      }
      default:
        break;
    }
    const std::string type = node_type(n);
    if (type == "table") {
      // A table keeps its source lines, since the text of its cells alone would lose the rows and
      // columns.
      add_kept_as_text(n, source_lines(n), "a table");
    } else {
      add_kept_as_text(n, plain_text(n), "a " + type);
    }
  }

  const LinkPageLookup& page_of_;
  std::vector<std::string_view> lines_;
  ParsedMarkdown out_;
  // Keyed by the full message, so losses share a count just when their wording is the same.
  std::map<std::string, Seen> seen_;
  bool stopped_ = false;
};

// The parser and the tree come from a C library and must be released by its own functions, also
// when an exception leaves parse_markdown.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

// The order matters: extensions are registered before they can be found by name, and attached
// before the text is fed, since they take part in the parsing. The returned blocks own their
// strings, so the tree can be freed on return.
ParsedMarkdown parse_markdown(std::string_view text, const LinkPageLookup& page_of) {
  cmark_gfm_core_extensions_ensure_registered();
  // Invalid UTF-8 is replaced, so that every text handed to the workspace is valid.
  std::unique_ptr<cmark_parser, ParserDeleter> parser(
      cmark_parser_new(CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8));
  for (const char* name : {"table", "tasklist"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> document(cmark_parser_finish(parser.get()));
  return Converter(text, page_of).convert(document.get());
}

}  // namespace kelmo::tools
