/*
 * Finds the part of a web page that holds its main text and keeps it ready for rendering as
 * Markdown. A page is parsed into a tree, and one Extractor run fills the Article::Impl that the
 * finished Article shares. The passes build on each other: pruning marks nodes as removed,
 * measuring skips the marked ones, scoring reads the measurements, and cleaning runs last on the
 * chosen roots. The tree itself is not edited; the set of removed nodes is the shared record that
 * every later pass and the renderer consult.
 */
#include "tools/html/readability.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "tools/html/dom.h"
#include "tools/html/markdown_render.h"

namespace veltrani::tools::html {

// The roots and the removed set hold bare pointers into the tree owned by dom, so the three must
// live and die together. Article holds this struct through a shared pointer, which keeps the tree
// alive for as long as a copy of the article exists.
struct Article::Impl {
  std::unique_ptr<Dom> dom;
  std::string title;
  std::vector<const GumboNode*> roots;
  // Only the top node of a dropped subtree is entered, because the passes do not go below a
  // removed node. Code that walks the tree has to check this set on the way down.
  NodeSet removed;
  std::size_t text_length = 0;
};

const std::string& Article::title() const { return impl_->title; }
std::size_t Article::text_length() const { return impl_->text_length; }
// Renders again on each call, so different resolvers can be used on one article.
std::string Article::to_markdown(const LinkResolver& resolve) const {
  return render_markdown(impl_->roots, impl_->removed, resolve);
}

namespace {

// Words in class and id values that mark page furniture, and those that
// mark content (which save an element from the first list).
constexpr std::array kUnlikely = {
    "-ad-",     "ai2html", "banner",   "breadcrumbs", "combx",      "comment",  "community", "cover-wrap",
    "disqus",   "extra",   "footer",   "gdpr",        "header",     "legends",  "menu",      "related",
    "remark",   "replies", "rss",      "shoutbox",    "sidebar",    "skyscraper", "social",  "sponsor",
    "supplemental", "ad-break", "agegate", "pagination", "pager", "popup", "yom-remote", "cookie", "newsletter",
    "advert",   "promo",   "subscribe"};
// A match here only cancels a match in kUnlikely. A class of "sidebar-content" survives pruning
// because "content" is found in it.
constexpr std::array kMaybe = {"and", "article", "body", "column", "content", "main", "shadow"};
constexpr std::array kPositive = {"article", "body", "content", "entry", "hentry", "h-entry", "main",
                                  "page",    "post", "text",    "blog",  "story"};
// Used with kPositive for a weight rather than for outright removal, though clean() later drops
// some containers whose weight is negative.
constexpr std::array kNegative = {"-ad-",    "hidden",  "banner",  "combx",     "comment",  "com-",     "contact",
                                  "footer",  "gdpr",    "masthead", "media",    "meta",     "outbrain", "promo",
                                  "related", "scroll",  "share",   "shoutbox",  "sidebar",  "skyscraper",
                                  "sponsor", "shopping", "tags",   "widget",    "advert",   "nav"};
constexpr std::array kUnlikelyRoles = {"menu", "menubar", "complementary", "navigation", "alert", "alertdialog",
                                       "dialog", "banner", "contentinfo"};

// Matches substrings, not whole words: "footer" is also found in "page-footer-wide". A short entry
// added to one of the lists can therefore match far more than intended.
template <std::size_t N>
bool contains_any(const std::string& hay, const std::array<const char*, N>& words) {
  for (const char* w : words) {
    if (hay.find(w) != std::string::npos) return true;
  }
  return false;
}

// Class and id are joined by one space so that no word can match across the two. An element with
// neither gives exactly " ", which class_weight() tests for. The cast to unsigned char matters
// because std::tolower is undefined for negative values.
std::string class_and_id(const GumboNode* n) {
  std::string s;
  if (const char* c = attribute(n, "class")) s += c;
  s += ' ';
  if (const char* i = attribute(n, "id")) s += i;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Each list counts once however many of its words match, so the result is -25, 0 or 25.
// "post-footer" matches both lists and comes out at 0.
int class_weight(const GumboNode* n) {
  std::string s = class_and_id(n);
  if (s == " ") return 0;
  int w = 0;
  if (contains_any(s, kNegative)) w -= 25;
  if (contains_any(s, kPositive)) w += 25;
  return w;
}

GumboTag tag_of(const GumboNode* n) { return n->v.element.tag; }

// Decides whether a div, section or article can stand in for a paragraph: one such element
// anywhere below it rules that out. Images count as blocks here.
bool is_block_child(const GumboNode* n) {
  if (!is_element(n)) return false;
  switch (tag_of(n)) {
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_DL: case GUMBO_TAG_DIV: case GUMBO_TAG_IMG: case GUMBO_TAG_OL:
    case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE: case GUMBO_TAG_UL: case GUMBO_TAG_SECTION:
    case GUMBO_TAG_ARTICLE: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_FIGURE:
      return true;
    default:
      return false;
  }
}

bool always_dropped(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FORM: case GUMBO_TAG_BUTTON: case GUMBO_TAG_INPUT: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_SVG: case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_LINK: case GUMBO_TAG_META:
      return true;
    default:
      return false;
  }
}

class Extractor {
 public:
  explicit Extractor(Article::Impl& a) : a_(a) {}

  // Returns false when there is no body or when no text is left after cleaning; extract_article()
  // reports both as the same error.
  bool run() {
    const GumboNode* body = a_.dom->find(GUMBO_TAG_BODY);
    if (!body) return false;
    if (const GumboNode* t = a_.dom->find(GUMBO_TAG_TITLE)) a_.title = inner_text(t);
    prune(body);
    measure(body);
    score_tree(body);

    const GumboNode* top = nullptr;
    double best = 0;
    // The map has no fixed iteration order, so equal scores are settled by which node became a
    // candidate first. Without that, the same page could give different results. Link density
    // scales the score down: 40 points with half of the text in links leaves 20.
    for (const auto& [node, s] : scores_) {
      double final_score = s * (1.0 - link_density(node));
      final_[node] = final_score;
      if (!top || final_score > best || (final_score == best && order_.at(node) < order_.at(top))) {
        top = node;
        best = final_score;
      }
    }
    // No paragraph was long enough to score, as on a very short page, so the whole pruned body is
    // used.
    if (!top) {
      a_.roots = {body};
    } else {
      // A lone child that holds all of its parent's text reads better
      // with the parent's siblings in view.
      while (top->parent && is_element(top->parent) && tag_of(top->parent) != GUMBO_TAG_BODY &&
             !a_.removed.contains(top->parent) && text_len(top->parent) == text_len(top)) {
        top = top->parent;
      }
      // After the climb, best is still the score of the container found first, and the bar for
      // siblings is set from it.
      a_.roots = with_siblings(top, best);
    }
    for (const GumboNode* r : a_.roots) clean(r);
    // Counted afresh from the text, since the measurements were taken before clean() removed
    // anything.
    std::size_t total = 0;
    for (const GumboNode* r : a_.roots) total += inner_text(r, &a_.removed).size();
    a_.text_length = total;
    return total > 0;
  }

 private:
  // Drops furniture before scoring: non-content elements, hidden ones and
  // those whose class, id or role name page furniture.
  void prune(const GumboNode* n) {
    // The node passed in is not judged itself, only its descendants, so the body always stays.
    for (const GumboNode* c : children(n)) {
      if (!is_element(c)) continue;
      GumboTag t = tag_of(c);
      if (always_dropped(t) || attribute(c, "hidden")) {
        a_.removed.insert(c);
        continue;
      }
      // Spaces are taken out first so that "display: none" and "display:none" both match.
      if (const char* style = attribute(c, "style"); style) {
        std::string st = style;
        st.erase(std::remove(st.begin(), st.end(), ' '), st.end());
        if (st.find("display:none") != std::string::npos) {
          a_.removed.insert(c);
          continue;
        }
      }
      // Unlike the class words, a role must equal a list entry as a whole.
      if (const char* role = attribute(c, "role"); role) {
        std::string r = role;
        if (std::find(kUnlikelyRoles.begin(), kUnlikelyRoles.end(), r) != kUnlikelyRoles.end()) {
          a_.removed.insert(c);
          continue;
        }
      }
      std::string ci = class_and_id(c);
      // Links, articles and main elements are exempt from the word test, whatever their class
      // says.
      if (t != GUMBO_TAG_BODY && t != GUMBO_TAG_A && t != GUMBO_TAG_ARTICLE && t != GUMBO_TAG_MAIN &&
          contains_any(ci, kUnlikely) && !contains_any(ci, kMaybe)) {
        a_.removed.insert(c);
        continue;
      }
      // Applies to every header element that gets this far, including one inside an article or one
      // that a kMaybe word has just saved.
      if (t == GUMBO_TAG_HEADER) {
        a_.removed.insert(c);
        continue;
      }
      prune(c);
    }
  }

  // What the scoring needs of every element, gathered bottom-up in one
  // pass so that nested containers never re-read their text: a page of a
  // thousand nested blocks costs one walk, not a thousand.
  struct Stats {
    std::size_t text = 0;   // bytes of text, each run of white space counted once
    std::size_t commas = 0;
    double links = 0;       // text inside links, in-page anchors weighted 0.3
    std::size_t images = 0, pres = 0, paragraphs = 0;
    bool has_block = false;  // holds a block-level element
  };

  // Children are finished before their parent's totals are stored. Holding the returned reference
  // is fine while more nodes are added, because an unordered_map does not move its elements when
  // it grows.
  const Stats& measure(const GumboNode* n) {
    Stats st;
    for (const GumboNode* c : children(n)) {
      if (c->type == GUMBO_NODE_TEXT || c->type == GUMBO_NODE_WHITESPACE || c->type == GUMBO_NODE_CDATA) {
        // Starts anew for each text node. For "a  b," the count is 4 bytes of text and 1 comma,
        // the second space being skipped.
        bool in_space = false;
        for (const char* p = c->v.text.text; *p; ++p) {
          bool space = *p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f';
          if (!space || !in_space) ++st.text;
          if (*p == ',') ++st.commas;
          in_space = space;
        }
        continue;
      }
      if (!is_element(c) || a_.removed.contains(c)) continue;
      GumboTag t = tag_of(c);
      if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT || t == GUMBO_TAG_TEMPLATE) {
        continue;
      }
      const Stats& k = measure(c);
      st.text += k.text;
      st.commas += k.commas;
      st.images += k.images + (t == GUMBO_TAG_IMG);
      st.pres += k.pres + (t == GUMBO_TAG_PRE);
      st.paragraphs += k.paragraphs + (t == GUMBO_TAG_P);
      st.has_block = st.has_block || k.has_block || is_block_child(c);
      // The link's own text replaces whatever link text was found inside it, so nothing counts
      // twice. Ten bytes under href="#top" add 3, under another address or with no href they add
      // 10.
      if (t == GUMBO_TAG_A) {
        const char* href = attribute(c, "href");
        st.links += static_cast<double>(k.text) * (href && href[0] == '#' ? 0.3 : 1.0);
      } else {
        st.links += k.links;
      }
    }
    return stats_[n] = st;
  }

  // Nodes that were never measured, such as removed ones or those outside the body, read as all
  // zero. The fallback is static so that the returned reference stays valid.
  const Stats& stats(const GumboNode* n) {
    static const Stats kNone;
    auto it = stats_.find(n);
    return it == stats_.end() ? kNone : it->second;
  }

  std::size_t text_len(const GumboNode* n) { return stats(n).text; }

  // Elements without text get 0 rather than a division by zero.
  double link_density(const GumboNode* n) {
    const Stats& st = stats(n);
    return st.text == 0 ? 0 : st.links / static_cast<double>(st.text);
  }

  // The starting score is given once; later paragraphs add to it, so a second call must not reset
  // it. A div with class "article-content" starts at 5 + 25 = 30.
  void init_candidate(const GumboNode* n) {
    if (scores_.contains(n)) return;
    double s = 0;
    switch (tag_of(n)) {
      case GUMBO_TAG_DIV: s = 5; break;
      case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE: s = 3; break;
      case GUMBO_TAG_ADDRESS: case GUMBO_TAG_OL: case GUMBO_TAG_UL: case GUMBO_TAG_DL: case GUMBO_TAG_DD:
      case GUMBO_TAG_DT: case GUMBO_TAG_LI: case GUMBO_TAG_FORM: s = -3; break;
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: case GUMBO_TAG_TH: s = -5; break;
      default: break;
    }
    scores_[n] = s + class_weight(n);
    // The right side is evaluated before the new entry is made, so the first candidate gets 0, the
    // next 1, and so on.
    order_[n] = order_.size();
  }

  // Generic containers qualify only when they hold nothing but inline content, which covers pages
  // that use div where p would be expected.
  bool paragraph_like(const GumboNode* n) {
    switch (tag_of(n)) {
      case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_LI:
        return true;
      case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
        return !stats(n).has_block;
      default:
        return false;
    }
  }

  void score_tree(const GumboNode* n) {
    for (const GumboNode* c : children(n)) {
      if (!is_element(c) || a_.removed.contains(c)) continue;
      if (paragraph_like(c)) {
        score_paragraph(c);
        // These can hold paragraphs of their own, so they are scored and then searched as well.
        // The other paragraph-like elements are not entered.
        if (tag_of(c) == GUMBO_TAG_TD || tag_of(c) == GUMBO_TAG_BLOCKQUOTE || tag_of(c) == GUMBO_TAG_LI) {
          score_tree(c);
        }
      } else {
        score_tree(c);
      }
    }
  }

  // Points go to the ancestors, not to the paragraph itself. With 250 bytes and 4 commas it is
  // worth 1 + 4 + 2 = 7, the length part being capped at 3.
  void score_paragraph(const GumboNode* p) {
    const Stats& st = stats(p);
    if (st.text < 25) return;
    double s = 1;
    s += static_cast<double>(st.commas);
    s += static_cast<double>(std::min<std::size_t>(st.text / 100, 3));
    const GumboNode* anc = p->parent;
    // Up to five ancestors share the points, divided by 1, 2, 6, 9 and 12. For 7 points the parent
    // gets 7 and the grandparent 3.5. The body can become a candidate, the html element cannot.
    for (int level = 0; anc && level < 5; ++level, anc = anc->parent) {
      if (!is_element(anc) || tag_of(anc) == GUMBO_TAG_HTML) break;
      init_candidate(anc);
      double divider = level == 0 ? 1 : level == 1 ? 2 : level * 3;
      scores_[anc] += s / divider;
    }
  }

  std::vector<const GumboNode*> with_siblings(const GumboNode* top, double best) {
    const GumboNode* parent = top->parent;
    if (!is_element(parent)) return {top};
    // A fifth of the best score, but at least 10: a best of 100 asks for 20, a best of 30 still
    // asks for 10.
    double threshold = std::max(10.0, best * 0.2);
    std::string top_class = attribute(top, "class") ? attribute(top, "class") : "";
    std::vector<const GumboNode*> kept;
    for (const GumboNode* s : children(parent)) {
      if (!is_element(s) || a_.removed.contains(s)) continue;
      if (s == top) {
        kept.push_back(s);
        continue;
      }
      double bonus = 0;
      // An identical class attribute suggests a sibling of the same kind. From a best score of 50
      // upward the bonus equals the threshold, so such a sibling passes with any score of zero or
      // more, provided it was scored at all.
      if (!top_class.empty() && attribute(s, "class") && top_class == attribute(s, "class")) bonus = best * 0.2;
      auto it = final_.find(s);
      if (it != final_.end() && it->second + bonus >= threshold) {
        kept.push_back(s);
        continue;
      }
      // Paragraphs beside the container get in without a score. Long ones may contain a few links;
      // those of 80 bytes or less need to be free of links and contain a full stop followed by a
      // space.
      if (tag_of(s) == GUMBO_TAG_P) {
        double density = link_density(s);
        std::size_t len = text_len(s);
        if ((len > 80 && density < 0.25) ||
            (len > 0 && len <= 80 && density == 0 && inner_text(s, &a_.removed).find(". ") != std::string::npos)) {
          kept.push_back(s);
        }
      }
    }
    return kept;
  }

  // Drops containers inside the kept content that read as clutter.
  void clean(const GumboNode* n) {
    // The roots are not tested, only what lies below them. A container is judged before its
    // contents, and by measurements that include parts dropped since.
    for (const GumboNode* c : children(n)) {
      if (!is_element(c) || a_.removed.contains(c)) continue;
      GumboTag t = tag_of(c);
      if (t == GUMBO_TAG_DIV || t == GUMBO_TAG_UL || t == GUMBO_TAG_OL || t == GUMBO_TAG_TABLE ||
          t == GUMBO_TAG_SECTION) {
        if (cluttered(c)) {
          a_.removed.insert(c);
          continue;
        }
      }
      clean(c);
    }
  }

  bool cluttered(const GumboNode* n) {
    if (class_weight(n) < 0) return true;
    const Stats& st = stats(n);
    double density = link_density(n);
    bool is_list = tag_of(n) == GUMBO_TAG_UL || tag_of(n) == GUMBO_TAG_OL;
    // An element without text stays if it has an image or a pre block to show.
    if (st.text == 0) return st.images == 0 && st.pres == 0;
    // Ten commas are taken as a sign of prose. This has to come before the density tests, or text
    // rich in links would be dropped.
    if (st.commas >= 10) return false;
    if (!is_list && density > 0.5) return true;
    // Lists are given more room than other containers: they go only when nearly all links and
    // under 400 bytes.
    if (is_list && density > 0.8 && st.text < 400) return true;
    // What is left here are scraps. A div with 20 bytes of text, 5 of them in a link, goes; the
    // same div without a link stays.
    if (st.text < 25 && st.images == 0 && st.pres == 0 && !is_list && st.paragraphs == 0 &&
        tag_of(n) != GUMBO_TAG_TABLE) {
      return density > 0;
    }
    return false;
  }

  Article::Impl& a_;
  std::unordered_map<const GumboNode*, double> scores_;
  // Scores after the link density discount, which with_siblings() compares with its threshold;
  // scores_ keeps the raw sums.
  std::unordered_map<const GumboNode*, double> final_;
  std::unordered_map<const GumboNode*, std::size_t> order_;
  std::unordered_map<const GumboNode*, Stats> stats_;
};

}  // namespace

std::expected<Article, std::string> extract_article(std::string_view html) {
  // The estimate works on the raw markup and stops extreme input before it is parsed. The depth of
  // the real tree is checked after parsing, because the passes recurse once per level and could
  // exhaust the stack.
  if (estimated_depth(html) > kMaxNesting) return std::unexpected(std::string("the page is nested too deeply"));
  auto impl = std::make_shared<Article::Impl>();
  impl->dom = std::make_unique<Dom>(html);
  if (impl->dom->depth() > kMaxTreeDepth) return std::unexpected(std::string("the page is nested too deeply"));
  Extractor extractor(*impl);
  if (!extractor.run()) return std::unexpected(std::string("no readable content"));
  return Article(std::move(impl));
}

}  // namespace veltrani::tools::html
