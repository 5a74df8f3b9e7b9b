#include "tools/html/readability.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include "tools/html/dom.h"
#include "tools/html/markdown_render.h"

namespace veltrani::tools::html {

struct Article::Impl {
  std::unique_ptr<Dom> dom;
  std::string title;
  std::vector<const GumboNode*> roots;
  NodeSet removed;
  std::size_t text_length = 0;
};

const std::string& Article::title() const { return impl_->title; }
std::size_t Article::text_length() const { return impl_->text_length; }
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
constexpr std::array kMaybe = {"and", "article", "body", "column", "content", "main", "shadow"};
constexpr std::array kPositive = {"article", "body", "content", "entry", "hentry", "h-entry", "main",
                                  "page",    "post", "text",    "blog",  "story"};
constexpr std::array kNegative = {"-ad-",    "hidden",  "banner",  "combx",     "comment",  "com-",     "contact",
                                  "footer",  "gdpr",    "masthead", "media",    "meta",     "outbrain", "promo",
                                  "related", "scroll",  "share",   "shoutbox",  "sidebar",  "skyscraper",
                                  "sponsor", "shopping", "tags",   "widget",    "advert",   "nav"};
constexpr std::array kUnlikelyRoles = {"menu", "menubar", "complementary", "navigation", "alert", "alertdialog",
                                       "dialog", "banner", "contentinfo"};

template <std::size_t N>
bool contains_any(const std::string& hay, const std::array<const char*, N>& words) {
  for (const char* w : words) {
    if (hay.find(w) != std::string::npos) return true;
  }
  return false;
}

std::string class_and_id(const GumboNode* n) {
  std::string s;
  if (const char* c = attribute(n, "class")) s += c;
  s += ' ';
  if (const char* i = attribute(n, "id")) s += i;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

int class_weight(const GumboNode* n) {
  std::string s = class_and_id(n);
  if (s == " ") return 0;
  int w = 0;
  if (contains_any(s, kNegative)) w -= 25;
  if (contains_any(s, kPositive)) w += 25;
  return w;
}

GumboTag tag_of(const GumboNode* n) { return n->v.element.tag; }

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

bool has_block_children(const GumboNode* n) {
  for (const GumboNode* c : children(n)) {
    if (is_block_child(c) || has_block_children(c)) return true;
  }
  return false;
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

  bool run() {
    const GumboNode* body = a_.dom->find(GUMBO_TAG_BODY);
    if (!body) return false;
    if (const GumboNode* t = a_.dom->find(GUMBO_TAG_TITLE)) a_.title = inner_text(t);
    prune(body);
    score_tree(body);

    const GumboNode* top = nullptr;
    double best = 0;
    for (const auto& [node, s] : scores_) {
      double final_score = s * (1.0 - link_density(node));
      final_[node] = final_score;
      if (!top || final_score > best || (final_score == best && order_.at(node) < order_.at(top))) {
        top = node;
        best = final_score;
      }
    }
    if (!top) {
      a_.roots = {body};
    } else {
      // A lone child that holds all of its parent's text reads better
      // with the parent's siblings in view.
      while (top->parent && is_element(top->parent) && tag_of(top->parent) != GUMBO_TAG_BODY &&
             !a_.removed.contains(top->parent) && text_len(top->parent) == text_len(top)) {
        top = top->parent;
      }
      a_.roots = with_siblings(top, best);
    }
    for (const GumboNode* r : a_.roots) clean(r);
    std::size_t total = 0;
    for (const GumboNode* r : a_.roots) total += inner_text(r, &a_.removed).size();
    a_.text_length = total;
    return total > 0;
  }

 private:
  // Drops furniture before scoring: non-content elements, hidden ones and
  // those whose class, id or role name page furniture.
  void prune(const GumboNode* n) {
    for (const GumboNode* c : children(n)) {
      if (!is_element(c)) continue;
      GumboTag t = tag_of(c);
      if (always_dropped(t) || attribute(c, "hidden")) {
        a_.removed.insert(c);
        continue;
      }
      if (const char* style = attribute(c, "style"); style) {
        std::string st = style;
        st.erase(std::remove(st.begin(), st.end(), ' '), st.end());
        if (st.find("display:none") != std::string::npos) {
          a_.removed.insert(c);
          continue;
        }
      }
      if (const char* role = attribute(c, "role"); role) {
        std::string r = role;
        if (std::find(kUnlikelyRoles.begin(), kUnlikelyRoles.end(), r) != kUnlikelyRoles.end()) {
          a_.removed.insert(c);
          continue;
        }
      }
      std::string ci = class_and_id(c);
      if (t != GUMBO_TAG_BODY && t != GUMBO_TAG_A && t != GUMBO_TAG_ARTICLE && t != GUMBO_TAG_MAIN &&
          contains_any(ci, kUnlikely) && !contains_any(ci, kMaybe)) {
        a_.removed.insert(c);
        continue;
      }
      if (t == GUMBO_TAG_HEADER) {
        a_.removed.insert(c);
        continue;
      }
      prune(c);
    }
  }

  std::size_t text_len(const GumboNode* n) {
    auto it = text_cache_.find(n);
    if (it != text_cache_.end()) return it->second;
    std::size_t len = inner_text(n, &a_.removed).size();
    text_cache_[n] = len;
    return len;
  }

  double link_density(const GumboNode* n) {
    std::size_t total = text_len(n);
    if (total == 0) return 0;
    std::size_t links = 0;
    auto walk = [&](auto&& self, const GumboNode* e) -> void {
      for (const GumboNode* c : children(e)) {
        if (!is_element(c) || a_.removed.contains(c)) continue;
        if (tag_of(c) == GUMBO_TAG_A) {
          const char* href = attribute(c, "href");
          double weight = href && href[0] == '#' ? 0.3 : 1.0;
          links += static_cast<std::size_t>(static_cast<double>(text_len(c)) * weight);
        } else {
          self(self, c);
        }
      }
    };
    walk(walk, n);
    return static_cast<double>(links) / static_cast<double>(total);
  }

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
    order_[n] = order_.size();
  }

  bool paragraph_like(const GumboNode* n) {
    switch (tag_of(n)) {
      case GUMBO_TAG_P: case GUMBO_TAG_PRE: case GUMBO_TAG_TD: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_LI:
        return true;
      case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE:
        return !has_block_children(n);
      default:
        return false;
    }
  }

  void score_tree(const GumboNode* n) {
    for (const GumboNode* c : children(n)) {
      if (!is_element(c) || a_.removed.contains(c)) continue;
      if (paragraph_like(c)) {
        score_paragraph(c);
        if (tag_of(c) == GUMBO_TAG_TD || tag_of(c) == GUMBO_TAG_BLOCKQUOTE || tag_of(c) == GUMBO_TAG_LI) {
          score_tree(c);
        }
      } else {
        score_tree(c);
      }
    }
  }

  void score_paragraph(const GumboNode* p) {
    std::string text = inner_text(p, &a_.removed);
    if (text.size() < 25) return;
    double s = 1;
    s += static_cast<double>(std::count(text.begin(), text.end(), ','));
    s += static_cast<double>(std::min<std::size_t>(text.size() / 100, 3));
    const GumboNode* anc = p->parent;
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
      if (!top_class.empty() && attribute(s, "class") && top_class == attribute(s, "class")) bonus = best * 0.2;
      auto it = final_.find(s);
      if (it != final_.end() && it->second + bonus >= threshold) {
        kept.push_back(s);
        continue;
      }
      if (tag_of(s) == GUMBO_TAG_P) {
        std::string text = inner_text(s, &a_.removed);
        double density = link_density(s);
        if ((text.size() > 80 && density < 0.25) ||
            (!text.empty() && text.size() <= 80 && density == 0 && text.find(". ") != std::string::npos)) {
          kept.push_back(s);
        }
      }
    }
    return kept;
  }

  // Drops containers inside the kept content that read as clutter.
  void clean(const GumboNode* n) {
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
    std::size_t len = text_len(n);
    double density = link_density(n);
    bool is_list = tag_of(n) == GUMBO_TAG_UL || tag_of(n) == GUMBO_TAG_OL;
    if (len == 0) return count_tag(n, GUMBO_TAG_IMG) == 0 && count_tag(n, GUMBO_TAG_PRE) == 0;
    std::size_t commas = 0;
    {
      std::string text = inner_text(n, &a_.removed);
      commas = static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
    }
    if (commas >= 10) return false;
    if (!is_list && density > 0.5) return true;
    if (is_list && density > 0.8 && len < 400) return true;
    if (len < 25 && count_tag(n, GUMBO_TAG_IMG) == 0 && count_tag(n, GUMBO_TAG_PRE) == 0 && !is_list &&
        count_tag(n, GUMBO_TAG_P) == 0 && tag_of(n) != GUMBO_TAG_TABLE) {
      return density > 0;
    }
    return false;
  }

  std::size_t count_tag(const GumboNode* n, GumboTag tag) {
    std::size_t count = 0;
    for (const GumboNode* c : children(n)) {
      if (!is_element(c) || a_.removed.contains(c)) continue;
      if (tag_of(c) == tag) ++count;
      count += count_tag(c, tag);
    }
    return count;
  }

  Article::Impl& a_;
  std::unordered_map<const GumboNode*, double> scores_;
  std::unordered_map<const GumboNode*, double> final_;
  std::unordered_map<const GumboNode*, std::size_t> order_;
  std::unordered_map<const GumboNode*, std::size_t> text_cache_;
};

}  // namespace

std::expected<Article, std::string> extract_article(std::string_view html) {
  if (estimated_depth(html) > kMaxNesting) return std::unexpected(std::string("the page is nested too deeply"));
  auto impl = std::make_shared<Article::Impl>();
  impl->dom = std::make_unique<Dom>(html);
  Extractor extractor(*impl);
  if (!extractor.run()) return std::unexpected(std::string("no readable content"));
  return Article(std::move(impl));
}

}  // namespace veltrani::tools::html
