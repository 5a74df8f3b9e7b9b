#include "tools/xml/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrani::tools::xml {
namespace {

// A compact picture of a tree: text as 'text', an element as
// name[attr=value;...](children), nodes separated by ",".
std::string dump(const std::vector<Node>& nodes);

std::string dump(const Node& node) {
  if (const std::string* text = node.text()) return "'" + *text + "'";
  const Element& e = *node.element();
  std::string out = e.name;
  if (!e.attrs.empty()) {
    out += '[';
    for (std::size_t i = 0; i < e.attrs.size(); ++i) {
      if (i > 0) out += ';';
      out += e.attrs[i].first + "=" + e.attrs[i].second;
    }
    out += ']';
  }
  return out + "(" + dump(e.children) + ")";
}

std::string dump(const std::vector<Node>& nodes) {
  std::string out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += ',';
    out += dump(nodes[i]);
  }
  return out;
}

TEST(XmlParse, RecoversFromMalformedMarkup) {
  const struct {
    std::string input;
    std::string tree;
  } cases[] = {
      {"", ""},
      {"plain &amp; simple", "'plain & simple'"},
      {"<?xml version=\"1.0\"?>\n<a>x</a>", "'\n',a('x')"},
      {"<a/>\n", "a(),'\n'"},
      // Comments and declarations vanish without splitting text.
      {"<a>1<!-- c -->2</a>", "a('12')"},
      {"<a>1<?pi x?>2</a>", "a('12')"},
      {"<a>x<!-- never closed</a>", "a('x')"},
      {"<a>x<?pi never closed", "a('x')"},
      {"<a>x<!-->y</a>", "a('x')"},
      // CDATA is taken as written and joins the text around it.
      {"<a><![CDATA[x &lt; <b>]]></a>", "a('x &lt; <b>')"},
      {"<a>x<![CDATA[y]]>&amp;</a>", "a('xy&')"},
      {"<a><![CDATA[]]></a>", "a('')"},
      {"<a><![CDATA[x<y", "a('x<y')"},
      // Unclosed, stray and mismatched closing tags.
      {"<a><b><c>t</a>", "a(b(c('t')))"},
      {"<a>t</b></a>", "a('t')"},
      {"<a>x", "a('x')"},
      {"<a><b>x</a>y</b>", "a(b('x')),'y'"},
      {"<a>1</ a>", "a('1</ a>')"},
      {"<a>x</a >y", "a('x'),'y'"},
      // A "<" that cannot start a tag is text.
      {"x < y", "'x < y'"},
      {"a <", "'a <'"},
      {"1<2 and 3<=4", "'1<2 and 3<=4'"},
      {"<a></", "a('</')"},
      {"<\xC3\xA9t\xC3\xA9>x</\xC3\xA9t\xC3\xA9>", "\xC3\xA9t\xC3\xA9('x')"},
      {"<_a>x</_a>", "_a('x')"},
      // An unterminated tag makes the rest text, decoded.
      {"<a title=\"x>", "'<a title=\"x>'"},
      {"<a>x<b y &amp;", "a('x<b y &')"},
      // Prefixes drop from element names, not from attribute names.
      {"<m:math xmlns:m=\"u\"><m:mi>x</m:mi></m:math>", "math[xmlns:m=u](mi('x'))"},
      {"<m:a>x</n:a>y", "a('x'),'y'"},
      // Attributes.
      {"<a title=\"1 > 0\">", "a[title=1 > 0]()"},
      {"<img src='p.png'/>", "img[src=p.png]()"},
      {"<br//>", "br()"},
      {"<a x=1 y=\"2\">", "a()"},
      {"<a flag x=\"1\">", "a()"},
      {"<a x=\"1\" flag y='2'>", "a[x=1]()"},
      {"<a x = \"1\"  y='it\"s'>", "a[x=1;y=it\"s]()"},
      {"<a x=\"1\" x=\"2\">", "a[x=1;x=2]()"},
      {"<a t=\"&lt;&#65;&bogus;&\">", "a[t=<A &]()"},
      {"<a x=\"1>", "'<a x=\"1>'"},
      {"<a\xC2\xA0x=\"1\">", "a[x=1]()"},
      {"<a x=>", "a()"},
      // Stray ampersands stay; unknown names become a space.
      {"<a>AT&T &unknown; &#x41;</a>", "a('AT&T   A')"},
      // An internal DTD subset ends the declaration at its first ">" and is
      // never used: &e; is an unknown entity, not "v".
      {"<!DOCTYPE d [<!ENTITY e \"v\">]><d/>", "']>',d()"},
      {"<!DOCTYPE d [<!ENTITY e \"v\">]><d>&e;</d>", "']>',d(' ')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump(parse(c.input)), c.tree) << c.input;
  }
}

TEST(XmlParse, KeepsAtMost128OpenElements) {
  std::string doc;
  for (int i = 0; i < 130; ++i) doc += "<e>";
  doc += "t</e>u</e>";  // both closing tags belong to the dropped elements
  for (int i = 0; i < 128; ++i) doc += "</e>";
  doc += "<after/>";
  auto nodes = parse(doc);
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(dump(nodes[1]), "after()");
  const Element* e = nodes[0].element();
  int depth = 1;
  while (!e->elements().empty()) {
    e = &*e->elements().begin();
    ++depth;
  }
  EXPECT_EQ(depth, 128);
  EXPECT_EQ(dump(e->children), "'tu'");
}

TEST(XmlParse, SwallowsAnyClosingTagForADroppedElement) {
  std::string doc;
  for (int i = 0; i < 129; ++i) doc += "<e>";
  doc += "</other>t</e>v";
  auto nodes = parse(doc);
  ASSERT_EQ(nodes.size(), 1u);
  const Element* e = nodes[0].element();
  while (!e->elements().empty()) e = &*e->elements().begin();
  // "</other>" went to the dropped 129th; "</e>" closed the 128th, so "v"
  // is its parent's.
  EXPECT_EQ(dump(e->children), "'t'");
  EXPECT_EQ(nodes[0].element()->text(), "tv");
}

TEST(XmlElement, AttributesTextAndChildren) {
  auto nodes = parse(
      "<p xml:lang=\"en\" href=\"plain\" xlink:href=\"linked\">a<i>b<b>c</b></i>d<br/><i>e</i></p>");
  ASSERT_EQ(nodes.size(), 1u);
  const Element& p = *nodes[0].element();
  EXPECT_EQ(p.attr("lang"), "en");
  EXPECT_EQ(p.attr("xml:lang"), "en");
  EXPECT_EQ(p.attr("href"), "plain");  // the first in document order
  EXPECT_EQ(p.attr("xlink:href"), "linked");
  EXPECT_EQ(p.attr("Lang"), std::nullopt);
  EXPECT_EQ(p.attr("ang"), std::nullopt);
  EXPECT_EQ(p.text(), "abcde");

  std::string names;
  for (const Element& e : p.elements()) names += e.name + " ";
  EXPECT_EQ(names, "i br i ");
  ASSERT_NE(p.child("i"), nullptr);
  EXPECT_EQ(p.child("i")->text(), "bc");
  EXPECT_EQ(p.child("b"), nullptr);  // only direct children

  std::string all = "x:";
  collect_text(nodes, all);
  EXPECT_EQ(all, "x:abcde");
}

TEST(XmlPushText, DecodesOrAppendsAsGiven) {
  std::vector<Element> stack;
  push_raw_text(stack, "lost");  // no open element
  EXPECT_TRUE(stack.empty());

  stack.emplace_back();
  push_text(stack, "");
  EXPECT_TRUE(stack.back().children.empty());
  push_raw_text(stack, "");
  EXPECT_EQ(dump(stack.back().children), "''");
  push_text(stack, "a&amp;");
  push_raw_text(stack, "&amp;");
  EXPECT_EQ(dump(stack.back().children), "'a&&amp;'");
}

}  // namespace
}  // namespace veltrani::tools::xml
