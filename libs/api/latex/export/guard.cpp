#include "api/latex/export/guard.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace veltrani::api::latex::guard {
namespace {

constexpr std::array<std::string_view, 32> kEnvironments = {
    "Bmatrix", "Bmatrix*", "CD", "Vmatrix", "Vmatrix*", "align", "align*", "alignat", "alignat*", "aligned", "array",
    "bmatrix", "bmatrix*", "cases", "darray", "dcases", "drcases", "equation", "equation*", "gather", "gather*",
    "gathered", "matrix", "matrix*", "pmatrix", "pmatrix*", "rcases", "smallmatrix", "split", "subarray", "vmatrix",
    "vmatrix*",
};

constexpr std::array<std::string_view, 1051> kCommands = {
    "AA", "Alpha", "And", "Bbb", "Bbbk", "Beta", "Big", "Bigg", "Biggl", "Biggm", "Biggr", "Bigl", "Bigm", "Bigr",
    "Box", "Bra", "Braket", "Bumpeq", "Cap", "Chi", "Colonapprox", "Coloneq", "Coloneqq", "Colonsim", "Complex",
    "Cup", "DOTSB", "DOTSI", "DOTSX", "Dagger", "Darr", "Delta", "Diamond", "Doteq", "Downarrow", "Epsilon",
    "Eqcolon", "Eqqcolon", "Eta", "Finv", "Game", "Gamma", "H", "Harr", "Huge", "Im", "Iota", "Join", "KaTeX",
    "Kappa", "Ket", "LARGE", "LaTeX", "Lambda", "Large", "Larr", "Leftarrow", "Leftrightarrow", "Lleftarrow",
    "Longleftarrow", "Longleftrightarrow", "Longrightarrow", "Lrarr", "Lsh", "Mu", "N", "Nu", "Omega", "Omicron",
    "Overrightarrow", "P", "Phi", "Pi", "Pr", "Psi", "R", "Rarr", "Re", "Reals", "Rho", "Rightarrow", "Rrightarrow",
    "Rsh", "S", "SI", "SIrange", "Set", "Sigma", "Subset", "Supset", "Tau", "TeX", "Theta", "Uarr", "Uparrow",
    "Updownarrow", "Upsilon", "Vdash", "Vert", "Vvdash", "Xi", "Z", "Zeta", "aa", "above", "acute", "alef", "alefsym",
    "aleph", "allowbreak", "alpha", "amalg", "ampere", "amu", "ang", "angl", "angle", "angln", "angstrom", "approx",
    "approxcolon", "approxcoloncolon", "approxeq", "arccos", "arcctg", "arcminute", "arcsecond", "arcsin", "arctan",
    "arctg", "arg", "argmax", "argmin", "ast", "astronomicalunit", "asymp", "atm", "atmosphere", "atomicmassunit",
    "atop", "atto", "backepsilon", "backprime", "backsim", "backsimeq", "backslash", "bar", "barn", "barwedge",
    "bcancel", "because", "becquerel", "begingroup", "bel", "beta", "beth", "between", "bf", "bgroup", "big",
    "bigcap", "bigcirc", "bigcup", "bigg", "biggl", "biggm", "biggr", "bigl", "bigm", "bigodot", "bigoplus",
    "bigotimes", "bigr", "bigsqcup", "bigstar", "bigtriangledown", "bigtriangleup", "biguplus", "bigvee", "bigwedge",
    "binom", "bit", "blacklozenge", "blacksquare", "blacktriangle", "blacktriangledown", "blacktriangleleft",
    "blacktriangleright", "blue", "blueA", "blueB", "blueC", "blueD", "blueE", "bm", "bmod", "bold", "boldsymbol",
    "bot", "bowtie", "boxdot", "boxed", "boxminus", "boxplus", "boxtimes", "bra", "brace", "brack", "braket", "breve",
    "bull", "bullet", "bumpeq", "byte", "c", "cal", "calorie", "cancel", "candela", "cap", "cdot", "cdotp", "cdots",
    "ce", "celsius", "centerdot", "centi", "cfrac", "ch", "check", "checkmark", "chi", "choose", "circ", "circeq",
    "circlearrowleft", "circlearrowright", "circledR", "circledS", "circledast", "circledcirc", "circleddash", "clap",
    "clubs", "clubsuit", "cnums", "colon", "colonapprox", "coloncolon", "coloncolonapprox", "coloncolonequals",
    "coloncolonminus", "coloncolonsim", "coloneq", "coloneqq", "colonequals", "colonminus", "colonsim", "color",
    "colorbox", "complement", "cong", "coprod", "copyright", "cos", "cosec", "cosh", "cot", "cotg", "coth", "coulomb",
    "csc", "ctg", "cth", "cubed", "cubic", "cup", "curlyeqprec", "curlyeqsucc", "curlyvee", "curlywedge",
    "curvearrowleft", "curvearrowright", "dArr", "dag", "dagger", "daleth", "dalton", "darr", "dashleftarrow",
    "dashrightarrow", "dashv", "day", "dbinom", "dblcolon", "ddag", "ddagger", "ddddot", "dddot", "ddot", "ddots",
    "deca", "deci", "decibel", "deg", "degree", "degreeCelsius", "deka", "delta", "det", "dfrac", "diagdown",
    "diagup", "diamond", "diamonds", "diamondsuit", "digamma", "dim", "displaystyle", "div", "divideontimes", "dot",
    "doteq", "doteqdot", "dotplus", "dots", "dotsb", "dotsc", "dotsi", "dotsm", "dotso", "dotsx", "doublebarwedge",
    "doublecap", "doublecup", "downarrow", "downdownarrows", "downharpoonleft", "downharpoonright", "egroup",
    "electronvolt", "ell", "emph", "empty", "emptyset", "endgroup", "enskip", "enspace", "epsilon", "eqcirc",
    "eqcolon", "eqqcolon", "eqsim", "eqslantgtr", "eqslantless", "equalscolon", "equalscoloncolon", "equiv", "eta",
    "eth", "exa", "exist", "exists", "exp", "fallingdotseq", "farad", "fbox", "fcolorbox", "femto", "flat",
    "footnotesize", "forall", "frac", "frak", "frown", "gamma", "gauss", "gcd", "ge", "genfrac", "geq", "geqq",
    "geqslant", "gets", "gg", "ggg", "gggtr", "giga", "gimel", "gnapprox", "gneq", "gneqq", "gnsim", "goldA", "goldB",
    "goldC", "goldD", "goldE", "gram", "grave", "gray", "grayA", "grayB", "grayC", "grayD", "grayE", "grayF", "grayG",
    "grayH", "grayI", "green", "greenA", "greenB", "greenC", "greenD", "greenE", "gt", "gtrapprox", "gtrdot",
    "gtreqless", "gtreqqless", "gtrless", "gtrsim", "gvertneqq", "hArr", "harr", "hat", "hbar", "hbox", "hdashline",
    "hearts", "heartsuit", "hectare", "hecto", "henry", "hertz", "hline", "hom", "hookleftarrow", "hookrightarrow",
    "hour", "hphantom", "hskip", "hslash", "hspace", "huge", "iff", "iiint", "iint", "image", "imageof", "imath",
    "impliedby", "implies", "in", "inf", "infin", "infty", "injlim", "int", "intercal", "intop", "iota", "isin", "it",
    "jmath", "joule", "kaBlue", "kaGreen", "kappa", "katal", "kelvin", "ker", "kern", "ket", "kilo", "kilogram",
    "lArr", "lBrace", "lVert", "lambda", "land", "lang", "langle", "large", "larr", "lbrace", "lbrack", "lceil",
    "ldotp", "ldots", "le", "leadsto", "left", "leftarrow", "leftarrowtail", "leftharpoondown", "leftharpoonup",
    "leftleftarrows", "leftrightarrow", "leftrightarrows", "leftrightharpoons", "leftrightsquigarrow",
    "leftthreetimes", "leq", "leqq", "leqslant", "lessapprox", "lessdot", "lesseqgtr", "lesseqqgtr", "lessgtr",
    "lesssim", "lfloor", "lg", "lgroup", "lhd", "lim", "liminf", "limits", "limsup", "liter", "litre", "ll", "llap",
    "llbracket", "llcorner", "lll", "llless", "lmoustache", "ln", "lnapprox", "lneq", "lneqq", "lnot", "lnsim", "log",
    "longleftarrow", "longleftrightarrow", "longmapsto", "longrightarrow", "looparrowleft", "looparrowright", "lor",
    "lozenge", "lparen", "lq", "lrArr", "lrarr", "lrcorner", "lt", "ltimes", "lumen", "lux", "lvert", "lvertneqq",
    "maltese", "mapsto", "maroonA", "maroonB", "maroonC", "maroonD", "maroonE", "mathbb", "mathbf", "mathbin",
    "mathcal", "mathchoice", "mathclap", "mathclose", "mathellipsis", "mathfrak", "mathinner", "mathit", "mathllap",
    "mathnormal", "mathop", "mathopen", "mathord", "mathpunct", "mathrel", "mathring", "mathrlap", "mathrm",
    "mathscr", "mathsf", "mathsfit", "mathsterling", "mathstrut", "mathtt", "max", "measuredangle", "medspace",
    "mega", "meter", "metre", "mho", "micro", "mid", "middle", "milli", "min", "mintA", "mintB", "mintC",
    "minuscolon", "minuscoloncolon", "minuso", "minute", "mkern", "mmHg", "mod", "models", "molar", "mole", "mp",
    "mskip", "mu", "multimap", "nLeftarrow", "nLeftrightarrow", "nRightarrow", "nVDash", "nVdash", "nabla", "nano",
    "natnums", "natural", "ncong", "ne", "nearrow", "neg", "negmedspace", "negthickspace", "negthinspace", "neper",
    "neq", "newline", "newton", "nexists", "ngeq", "ngeqq", "ngeqslant", "ngtr", "ni", "nleftarrow",
    "nleftrightarrow", "nleq", "nleqq", "nleqslant", "nless", "nmid", "nobreak", "nobreakspace", "nolimits",
    "nonumber", "normalsize", "not", "notag", "notin", "notni", "nparallel", "nprec", "npreceq", "nrightarrow",
    "nshortmid", "nshortparallel", "nsim", "nsubseteq", "nsubseteqq", "nsucc", "nsucceq", "nsupseteq", "nsupseteqq",
    "ntriangleleft", "ntrianglelefteq", "ntriangleright", "ntrianglerighteq", "nu", "num", "numrange", "nvDash",
    "nvdash", "nwarrow", "odot", "ohm", "oiiint", "oiint", "oint", "omega", "omicron", "ominus", "operatorname",
    "operatornamewithlimits", "oplus", "orange", "ordinarycolon", "origof", "oslash", "otimes", "over", "overbrace",
    "overbracket", "overgroup", "overleftarrow", "overleftharpoon", "overleftrightarrow", "overline",
    "overlinesegment", "overrightarrow", "overrightharpoon", "overset", "owns", "parallel", "partial", "pascal",
    "per", "percent", "perp", "peta", "phantom", "phase", "phi", "pi", "pico", "pink", "pitchfork", "plim", "plusmn",
    "pm", "pmb", "pmod", "pod", "pounds", "prec", "precapprox", "preccurlyeq", "preceq", "precnapprox", "precneqq",
    "precnsim", "precsim", "prime", "prod", "projlim", "propto", "psi", "pu", "purple", "purpleA", "purpleB",
    "purpleC", "purpleD", "purpleE", "qquad", "qty", "qtyrange", "quad", "quecto", "quetta", "r", "rArr", "rBrace",
    "rVert", "radian", "raisebox", "raiseto", "rang", "rangle", "rarr", "ratio", "rbrace", "rbrack", "rceil", "real",
    "reals", "red", "redA", "redB", "redC", "redD", "redE", "restriction", "rfloor", "rgroup", "rhd", "rho", "right",
    "rightarrow", "rightarrowtail", "rightharpoondown", "rightharpoonup", "rightleftarrows", "rightleftharpoons",
    "rightrightarrows", "rightsquigarrow", "rightthreetimes", "risingdotseq", "rlap", "rm", "rmoustache", "ronna",
    "ronto", "rparen", "rq", "rrbracket", "rtimes", "rule", "rvert", "scriptscriptstyle", "scriptsize", "scriptstyle",
    "sdot", "searrow", "sec", "second", "sect", "set", "setminus", "sf", "sh", "sharp", "shortmid", "shortparallel",
    "show", "si", "siemens", "sievert", "sigma", "sim", "simcolon", "simcoloncolon", "simeq", "sin", "sinh",
    "sixptsize", "small", "smallfrown", "smallint", "smallsetminus", "smallsmile", "smash", "smile", "sout", "space",
    "spades", "spadesuit", "sphericalangle", "sqcap", "sqcup", "sqrt", "sqsubset", "sqsubseteq", "sqsupset",
    "sqsupseteq", "square", "squared", "stackrel", "star", "steradian", "sub", "sube", "subset", "subseteq",
    "subseteqq", "subsetneq", "subsetneqq", "substack", "succ", "succapprox", "succcurlyeq", "succeq", "succnapprox",
    "succneqq", "succnsim", "succsim", "sum", "sup", "supe", "supset", "supseteq", "supseteqq", "supsetneq",
    "supsetneqq", "surd", "swarrow", "tag", "tan", "tanh", "tau", "tbinom", "tealA", "tealB", "tealC", "tealD",
    "tealE", "tera", "tesla", "text", "textbf", "textcircled", "textcolor", "textcopyright", "textit", "textmd",
    "textnormal", "textregistered", "textrm", "textsf", "textstyle", "texttt", "textup", "tfrac", "tg", "th",
    "therefore", "theta", "thetasym", "thickapprox", "thicksim", "thickspace", "thinspace", "tilde", "times", "tiny",
    "tmspace", "to", "tonne", "top", "torr", "tothe", "triangle", "triangledown", "triangleleft", "trianglelefteq",
    "triangleq", "triangleright", "trianglerighteq", "tripledash", "tt", "twoheadleftarrow", "twoheadrightarrow", "u",
    "uArr", "uarr", "ulcorner", "underbar", "underbrace", "underbracket", "undergroup", "underleftarrow",
    "underleftrightarrow", "underline", "underlinesegment", "underrightarrow", "underset", "unit", "unlhd", "unrhd",
    "uparrow", "updownarrow", "upharpoonleft", "upharpoonright", "uplus", "upsilon", "upuparrows", "urcorner",
    "utilde", "v", "vDash", "varDelta", "varGamma", "varLambda", "varOmega", "varPhi", "varPi", "varPsi", "varSigma",
    "varTheta", "varUpsilon", "varXi", "varepsilon", "varinjlim", "varkappa", "varliminf", "varlimsup", "varnothing",
    "varphi", "varpi", "varprojlim", "varpropto", "varrho", "varsigma", "varsubsetneq", "varsubsetneqq",
    "varsupsetneq", "varsupsetneqq", "vartheta", "vartriangle", "vartriangleleft", "vartriangleright", "varvdots",
    "vcentcolon", "vcenter", "vdash", "vdots", "vec", "vee", "veebar", "vert", "volt", "vphantom", "watt", "weber",
    "wedge", "weierp", "widecheck", "widehat", "widetilde", "wp", "wr", "xLeftarrow", "xLeftrightarrow",
    "xRightarrow", "xcancel", "xhookleftarrow", "xhookrightarrow", "xi", "xleftarrow", "xleftequilibrium",
    "xleftharpoondown", "xleftharpoonup", "xleftrightarrow", "xleftrightharpoons", "xlongequal", "xmapsto",
    "xrightarrow", "xrightequilibrium", "xrightharpoondown", "xrightharpoonup", "xrightleftarrows",
    "xrightleftharpoons", "xtofrom", "xtwoheadleftarrow", "xtwoheadrightarrow", "yen", "yocto", "yotta", "zepto",
    "zeta", "zetta",
};

// The characters that may follow a backslash as a one-character command.
constexpr std::string_view kControlSymbols = ",;:! {}|\\#$%&_<>'\"^~=.`-/";

// Listed, but it prints TeX's internals and stops the compile: no
// formula needs it.
constexpr std::string_view kRefused = "show";

bool listed(std::span<const std::string_view> table, std::string_view name) {
  return std::binary_search(table.begin(), table.end(), name);
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::span<const std::string_view> environments() { return kEnvironments; }
std::span<const std::string_view> commands() { return kCommands; }

bool check(std::string_view math, bool dollars_allowed) {
  if (math.find("^^") != std::string_view::npos) return false;
  if (math.empty()) return true;
  long depth = 0;
  std::vector<std::string_view> open;
  bool in_dollars = false;
  std::size_t i = 0;
  while (i < math.size()) {
    const char c = math[i];
    switch (c) {
      case '#':
      case '%':
        return false;
      case '$':
        if (!dollars_allowed) return false;
        in_dollars = !in_dollars;
        ++i;
        continue;
      case '{':
        ++depth;
        ++i;
        continue;
      case '}':
        if (--depth < 0) return false;
        ++i;
        continue;
      case '\\':
        break;
      default:
        ++i;
        continue;
    }
    if (i + 1 >= math.size()) return false;
    const char next = math[i + 1];
    if (ascii_letter(next)) {
      std::size_t end = i + 1;
      while (end < math.size() && ascii_letter(math[end])) ++end;
      const std::string_view word = math.substr(i + 1, end - i - 1);
      if (end < math.size() && math[end] == '*') ++end;
      if (word == "begin" || word == "end") {
        if (end >= math.size() || math[end] != '{') return false;
        const std::size_t close = math.find('}', end + 1);
        if (close == std::string_view::npos) return false;
        const std::string_view name = math.substr(end + 1, close - end - 1);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ascii_letter(ch) || ch == '*'; }))
          return false;
        if (!listed(kEnvironments, name)) return false;
        if (word == "begin") {
          open.push_back(name);
        } else {
          if (open.empty() || open.back() != name) return false;
          open.pop_back();
        }
        i = close + 1;
        continue;
      }
      if (word == kRefused || !listed(kCommands, word)) return false;
      i = end;
      continue;
    }
    if (kControlSymbols.find(next) == std::string_view::npos) return false;
    i += 2;
  }
  return depth == 0 && open.empty() && !in_dollars;
}

}  // namespace veltrani::api::latex::guard
