/*
 * Decides whether a piece of LaTeX mathematics can be copied verbatim, and which font support a
 * single character needs. `check` makes two passes over its input: one decodes the UTF-8 and
 * refuses characters outside the default ranges, the next walks the bytes, looking up each
 * backslash command while it tracks braces, environments and dollars. Names are matched against
 * sorted constant tables and characters against sorted range tables, both by binary search, so the
 * order of the entries is part of their correctness. No state is kept between calls.
 */
#include "documents/latex_export/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "documents/latex_export/latex_export.h"
#include "core/utf8.h"

namespace veltrani::documents::latex_export::guard {
namespace {

// Starred forms are entries of their own because `check` compares the whole text between the
// braces, star included. A star sorts before the letters, which puts "align*" between "align" and
// "alignat". The declared size must match the number of names: with too few, the array would end
// in empty views and no longer be sorted.
constexpr std::array<std::string_view, 32> kEnvironments = {
    "Bmatrix", "Bmatrix*", "CD", "Vmatrix", "Vmatrix*", "align", "align*", "alignat", "alignat*", "aligned", "array",
    "bmatrix", "bmatrix*", "cases", "darray", "dcases", "drcases", "equation", "equation*", "gather", "gather*",
    "gathered", "matrix", "matrix*", "pmatrix", "pmatrix*", "rcases", "smallmatrix", "split", "subarray", "vmatrix",
    "vmatrix*",
};

// Names stand without their backslash and without a star, since `check` drops a trailing star
// before the lookup. Capitals sort before small letters, so "Zeta" comes ahead of "aa". "begin"
// and "end" are absent on purpose of the lookup order: `check` handles them before it consults
// this table. An entry accepts the command name only; its arguments are scanned like any other
// text.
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

// The characters TeX Live 2022's LaTeX sets from UTF-8 input, found by
// compiling each one: those that compile under the fixed preamble (its
// OT1 text fonts and the kernel's TS1 symbols), then those that need T1,
// LGR or T2A loaded (what t1enc.dfu, lgrenc.dfu and t2aenc.dfu declare,
// less the Greek symbol variants that LGR has no text glyph for and the
// characters beyond the Basic Multilingual Plane, which the CJK
// environment would take as its own).
struct Range {
  // Both ends belong to the range, so a single character is written with `first` equal to `last`,
  // as in {0x0192, 0x0192}.
  char32_t first;
  char32_t last;
};

// Ranges are in ascending order and do not overlap, which `in` depends on. ASCII is left out
// because `coverage` accepts everything below 0x80 before it looks here. The controls 0x80 to 0x9F
// are in no table and so end up as `None`.
constexpr std::array<Range, 80> kDefault = {{
    {0x00A0, 0x00AA}, {0x00AC, 0x00BA}, {0x00BC, 0x00CF}, {0x00D1, 0x00DD}, {0x00DF, 0x00EF}, {0x00F1, 0x00FD},
    {0x00FF, 0x0103}, {0x0106, 0x010F}, {0x0112, 0x0117}, {0x011A, 0x0125}, {0x0128, 0x012D}, {0x0130, 0x0137},
    {0x0139, 0x013E}, {0x0141, 0x0148}, {0x014C, 0x0165}, {0x0168, 0x0171}, {0x0174, 0x017E}, {0x0192, 0x0192},
    {0x01C4, 0x01D4}, {0x01E2, 0x01E3}, {0x01E6, 0x01E9}, {0x01F0, 0x01F0}, {0x01F4, 0x01F5}, {0x0218, 0x021B},
    {0x0232, 0x0233}, {0x0237, 0x0237}, {0x02C6, 0x02C7}, {0x02D8, 0x02D9}, {0x02DC, 0x02DD}, {0x0E3F, 0x0E3F},
    {0x1E02, 0x1E03}, {0x1E0D, 0x1E0D}, {0x1E1E, 0x1E21}, {0x1E25, 0x1E25}, {0x1E30, 0x1E31}, {0x1E37, 0x1E37},
    {0x1E43, 0x1E43}, {0x1E45, 0x1E45}, {0x1E47, 0x1E47}, {0x1E5B, 0x1E5B}, {0x1E63, 0x1E63}, {0x1E6D, 0x1E6D},
    {0x1E8E, 0x1E91}, {0x1E9E, 0x1E9E}, {0x1EF2, 0x1EF3}, {0x200C, 0x200C}, {0x2010, 0x2016}, {0x2018, 0x2019},
    {0x201C, 0x201D}, {0x2020, 0x2022}, {0x2026, 0x2026}, {0x2030, 0x2031}, {0x203B, 0x203B}, {0x203D, 0x203D},
    {0x2044, 0x2044}, {0x204E, 0x204E}, {0x2052, 0x2052}, {0x20A1, 0x20A1}, {0x20A4, 0x20A4}, {0x20A6, 0x20A6},
    {0x20A9, 0x20A9}, {0x20AB, 0x20AC}, {0x20B1, 0x20B1}, {0x2103, 0x2103}, {0x2116, 0x2117}, {0x211E, 0x211E},
    {0x2120, 0x2120}, {0x2122, 0x2122}, {0x2126, 0x2127}, {0x212E, 0x212E}, {0x2190, 0x2193}, {0x2329, 0x232A},
    {0x2422, 0x2423}, {0x25E6, 0x25E6}, {0x25EF, 0x25EF}, {0x266A, 0x266A}, {0x27E8, 0x27E9}, {0x3008, 0x3009},
    {0xFB00, 0xFB06}, {0xFEFF, 0xFEFF},
}};
// These fill holes left in `kDefault`: 0x00AB, for example, lies between its ranges {0x00A0,
// 0x00AA} and {0x00AC, 0x00BA}. A character added to both tables would still count as `Default`,
// because that table is asked first.
constexpr std::array<Range, 17> kLatin = {{
    {0x00AB, 0x00AB}, {0x00BB, 0x00BB}, {0x00D0, 0x00D0}, {0x00DE, 0x00DE}, {0x00F0, 0x00F0}, {0x00FE, 0x00FE},
    {0x0104, 0x0105}, {0x0110, 0x0111}, {0x0118, 0x0119}, {0x012E, 0x012F}, {0x014A, 0x014B}, {0x0172, 0x0173},
    {0x01EA, 0x01EB}, {0x02DB, 0x02DB}, {0x201A, 0x201A}, {0x201E, 0x201E}, {0x2039, 0x203A},
}};
// The gaps matter as much as the ranges. 0x03A2 is skipped because Unicode assigns no character
// there, and 0x03D1 falls between 0x03CE and 0x03D2, so it is reported as `None`.
constexpr std::array<Range, 27> kGreek = {{
    {0x0259, 0x0259}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x037E, 0x037E}, {0x0384, 0x038A}, {0x038C, 0x038C},
    {0x038E, 0x03A1}, {0x03A3, 0x03CE}, {0x03D2, 0x03D2}, {0x03D8, 0x03DD}, {0x03DF, 0x03E1}, {0x1F00, 0x1F15},
    {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4}, {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3}, {0x1FD6, 0x1FDB},
    {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFE},
}};
// The last range stops at 0x04F9, so 0x0500 and the letters after it have no coverage. Within the
// block, letters missing from the ranges, such as 0x0494, are `None` as well.
constexpr std::array<Range, 12> kCyrillic = {{
    {0x0400, 0x045F}, {0x0490, 0x0493}, {0x0496, 0x049D}, {0x04A0, 0x04A5}, {0x04AA, 0x04AB}, {0x04AE, 0x04B3},
    {0x04B6, 0x04BB}, {0x04C0, 0x04C2}, {0x04D0, 0x04DF}, {0x04E2, 0x04E9}, {0x04EC, 0x04F5}, {0x04F8, 0x04F9},
}};

// Blocks that every CJK family we use (the Arphic Song, the Wadalab
// Mincho, the Korean Myeongjo) has fonts for: CJK punctuation and kana,
// unified ideographs, full-width forms; a character of such a block that
// the font lacks is left blank with a warning, never a stop. Hangul
// syllables and jamo only the Korean family has.
constexpr std::array<Range, 3> kHan = {{{0x3000, 0x30FF}, {0x4E00, 0x9FFF}, {0xFF00, 0xFFEF}}};
// Neither range touches `kHan`: 0x3130 starts after its 0x30FF, and 0xAC00 after its 0x9FFF. A
// Hangul character can therefore not be mistaken for one that the other CJK families also have.
constexpr std::array<Range, 2> kHangul = {{{0x3130, 0x318F}, {0xAC00, 0xD7A3}}};

// Looks a character up in a table of any length, N being deduced from the array. The table must be
// sorted by `first` and free of overlaps, otherwise the one range examined might not be the one
// that holds the character.
template <std::size_t N>
bool in(const std::array<Range, N>& table, char32_t c) {
  // Finds the first range that starts after c, so the range just before it is the only candidate.
  // For c = 0x00AB in `kDefault` this is {0x00AC, 0x00BA}; the one before ends at 0x00AA, and the
  // answer is false.
  const auto it = std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const Range& r) { return v < r.first; });
  // When c lies below the whole table there is no previous range, and `std::prev` on the first
  // iterator would be undefined, so that test has to come first.
  return it != table.begin() && c <= std::prev(it)->last;
}

// The characters that may follow a backslash as a one-character command.
constexpr std::string_view kControlSymbols = ",;:! {}|\\#$%&_<>'\"^~=.`-/";

// Listed, but it prints TeX's internals and stops the compile: no
// formula needs it.
constexpr std::string_view kRefused = "show";

// Compares whole names byte by byte, case included: "alphax" does not match "alpha", nor "Sum"
// "sum". A table that is out of order would make some listed names unfindable rather than raise an
// error.
bool listed(std::span<const std::string_view> table, std::string_view name) {
  return std::binary_search(table.begin(), table.end(), name);
}

// Spelled out instead of calling `std::isalpha`, which depends on the locale and is undefined for
// negative `char` values. Bytes of multi-byte UTF-8 characters are never letters here, whether
// `char` is signed or not.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The first table that holds the character wins, and this order decides one overlap: the angle
// brackets 0x3008 and 0x3009 are in both `kDefault` and `kHan`, and are reported as `Default`, so
// they do not call for CJK fonts.
Coverage coverage(char32_t c) {
  if (c < 0x80 || in(kDefault, c)) return Coverage::Default;
  if (in(kLatin, c)) return Coverage::Latin;
  if (in(kGreek, c)) return Coverage::Greek;
  if (in(kCyrillic, c)) return Coverage::Cyrillic;
  if (in(kHangul, c)) return Coverage::Hangul;
  if (in(kHan, c)) return Coverage::Han;
  return Coverage::None;
}

// The cast gives fmt an integer to print in hexadecimal. The width of four is a minimum that pads
// with zeros: 0xF0 becomes "U+00F0", while 0x1F600 keeps its five digits.
std::string code_point(char32_t c) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(c)); }

// The span points into a constant with static storage, so callers may keep it for as long as the
// program runs.
std::span<const std::string_view> environments() { return kEnvironments; }
std::span<const std::string_view> commands() { return kCommands; }

// Returns false at the first thing it does not recognise, so anything new in the input is refused
// until a table or a case admits it. Balance can only be judged at the end, which is why the last
// return checks all three trackers together.
bool check(std::string_view math, bool dollars_allowed) {
  // TeX replaces "^^" codes while it reads its input, so "x^^5c" would turn into a backslash that
  // the scan below had never seen as one. Searching the raw text first catches the pair wherever
  // it stands, even straight after a backslash.
  if (math.find("^^") != std::string_view::npos) return false;
  // A character that needs more than the fixed preamble never compiled in
  // mathematics; refused, it is shown through the text escapes instead.
  // The highlight sentinels are resolved before the document is written.
  for (std::size_t pos = 0; pos < math.size();) {
    // The loop header has no increment because `decode_next` moves `pos` past the character it has
    // read.
    const auto c = core::utf8::decode_next(math, pos);
    // Malformed UTF-8, such as a sequence cut off after its first byte, refuses the whole formula.
    if (!c) return false;
    // The sentinels have no coverage of their own, so they need this exception. It takes in both
    // end points and relies on the sentinel values being contiguous: one placed outside kCloseSpan
    // to kOpenConfusing would cause its formula to be refused.
    if (coverage(*c) != Coverage::Default && (*c < latex_export::kCloseSpan || *c > latex_export::kOpenConfusing)) return false;
  }
  if (math.empty()) return true;
  // Counts unescaped braces only. Escaped ones are consumed together with their backslash, and the
  // braces around an environment name are skipped along with the name.
  long depth = 0;
  // Names of the environments begun and not yet ended, innermost last. They are views into `math`,
  // so nothing is copied, and they stay valid for the length of the call.
  std::vector<std::string_view> open;
  // Flips at each unescaped dollar, so it is true after an odd number of them.
  bool in_dollars = false;
  // Always rests on the start of a token: each branch below moves it past everything it has
  // consumed, which keeps an escaped character from being read again as a special one.
  std::size_t i = 0;
  while (i < math.size()) {
    const char c = math[i];
    switch (c) {
      // Only bare characters get this far, since "\\#" and "\\%" are consumed as pairs at the
      // bottom of the loop. A bare percent sign would comment out the rest of its line in the
      // document, including whatever closes the formula there.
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
        // The running test is needed as well as the final one: "a}b{" ends at depth 0, yet its
        // first brace would close a group opened outside the formula.
        if (--depth < 0) return false;
        ++i;
        continue;
      // The only case that leaves the switch with `break`. The others use `continue`, which goes
      // back to the while loop, so everything after the switch deals with a backslash.
      case '\\':
        break;
      // Covers plain characters and the bytes of multi-byte ones. Those bytes are all 0x80 or
      // above, so none can be taken for a brace, dollar or backslash.
      default:
        ++i;
        continue;
    }
    // A backslash at the very end would join the first character that follows the formula in the
    // document and could disable its closing delimiter.
    if (i + 1 >= math.size()) return false;
    const char next = math[i + 1];
    if (ascii_letter(next)) {
      // The name is the longest run of letters, as TeX reads it. A digit ends it, so "\\write18"
      // is looked up as "write" and refused.
      std::size_t end = i + 1;
      while (end < math.size() && ascii_letter(math[end])) ++end;
      const std::string_view word = math.substr(i + 1, end - i - 1);
      // The star is stepped over but is not part of `word`, so "\\sum*" is accepted through the
      // entry "sum".
      if (end < math.size() && math[end] == '*') ++end;
      if (word == "begin" || word == "end") {
        // The brace has to follow at once. TeX would skip a space here, but "\\begin {pmatrix}" is
        // refused, so the name is always found at a known place.
        if (end >= math.size() || math[end] != '{') return false;
        const std::size_t close = math.find('}', end + 1);
        if (close == std::string_view::npos) return false;
        // For "\\begin{pmatrix}" with i = 0, `end` is 6 and `close` is 14, which makes the name
        // the 7 bytes from 7 on. Scanning then resumes at 15.
        const std::string_view name = math.substr(end + 1, close - end - 1);
        // `std::all_of` is true for an empty range, hence the separate test for an empty name.
        // Limiting the bytes to letters and stars also refuses a name with a nested brace or a
        // command in it.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ascii_letter(ch) || ch == '*'; }))
          return false;
        if (!listed(kEnvironments, name)) return false;
        if (word == "begin") {
          open.push_back(name);
        } else {
          // An end must match the innermost begin, so two environments that cross are refused even
          // when each has its partner. The emptiness test comes first because `back` on an empty
          // vector is undefined.
          if (open.empty() || open.back() != name) return false;
          open.pop_back();
        }
        // Jumps past the closing brace, so the pair around the name never reaches `depth`. Further
        // arguments, such as the "{c}" of an array, are scanned as ordinary groups.
        i = close + 1;
        continue;
      }
      // `kRefused` is itself in `kCommands`, so the lookup alone would let it through.
      if (word == kRefused || !listed(kCommands, word)) return false;
      // Arguments are not parsed: after "\\frac" the scan goes on at its first brace, and the
      // contents meet the same rules as the rest.
      i = end;
      continue;
    }
    // Digits, line breaks and bytes of non-ASCII characters after a backslash are refused here. So
    // are the round and square brackets, which keeps a formula from ending the math mode it is
    // placed in with "\\)" or "\\]".
    if (kControlSymbols.find(next) == std::string_view::npos) return false;
    // Taking both bytes keeps "\\{" and "\\$" out of the counts. It also makes the second
    // backslash of a line break part of that command instead of the start of another.
    i += 2;
  }
  // Anything left open would swallow document text after the formula. "{H2O $x}" has balanced
  // braces but an odd dollar, and fails on the last term alone.
  return depth == 0 && open.empty() && !in_dollars;
}

}  // namespace veltrani::documents::latex_export::guard
