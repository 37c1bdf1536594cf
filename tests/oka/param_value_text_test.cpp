/*
 * Tests the text form of parameter values. ValueToString writes each ParamValue alternative.
 * StringToVariant reads whitespace-separated text back into the alternative its tokens call for.
 * LinesToParams and ParamsToString handle "name = value" lines. The local Same overloads and
 * SameValue compare results by alternative and by exact bits, so -0, NaN and int-versus-double
 * differences all count as failures. Table tests pin the exact texts in both directions,
 * round-trip tests check that written values read back unchanged, and further tests cover the
 * global locale, coordinate grouping errors and which names and values are sendable.
 */
#include "param_value_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnik::oka {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// memcmp compares the stored bytes, so SameBits(-0.0, 0.0) is false because the sign bit differs.
// The isnan clause makes any two NaNs equal, even though NaN == NaN is false.
bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// There is one Same overload per element type, so the array and vector templates below recurse
// down to ints, doubles and strings.
bool Same(int a, int b) { return a == b; }
bool Same(double a, double b) { return SameBits(a, b); }
bool Same(const std::string& a, const std::string& b) { return a == b; }

// Fixed-size arrays compare element by element and stop at the first mismatch.
template <typename T, std::size_t N> bool Same(const std::array<T, N>& a, const std::array<T, N>& b)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (!Same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}
// Two JPos values are the same only if both joint blocks match bit for bit.
bool Same(const JPos& a, const JPos& b) { return Same(a.q_m, b.q_m) && Same(a.q_e, b.q_e); }
// Numbers are compared bitwise, while the frame names use plain ==.
bool Same(const Coord& a, const Coord& b)
{
    return Same(a.position, b.position) && Same(a.orientation, b.orientation) && a.ref_frame == b.ref_frame
        && Same(a.ref_q_m, b.ref_q_m) && Same(a.ref_q_e, b.ref_q_e);
}
// Sizes are checked first, so an empty vector never matches a non-empty one, and the loop never
// indexes past the shorter vector.
template <typename T> bool Same(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Same alternative, and bit-identical numbers (so -0 differs from 0 and NaN equals NaN).
::testing::AssertionResult SameValue(const ParamValue& actual, const ParamValue& expected)
{
    // The && short-circuits, so the visit only runs when both values hold the same alternative.
    // That makes std::get on expected pick the type that actual holds. decay_t strips the const
    // reference from the lambda parameter to get the alternative type.
    const bool same = actual.index() == expected.index()
        && std::visit(
            [&](const auto& a) { return Same(a, std::get<std::decay_t<decltype(a)>>(expected)); }, actual);
    if (same) {
        return ::testing::AssertionSuccess();
    }
    // Both texts are printed between bars so that blanks and empty strings stay visible in the
    // failure output.
    return ::testing::AssertionFailure()
        << "got alternative " << actual.index() << " |" << ValueToString(actual) << "|, expected alternative "
        << expected.index() << " |" << ValueToString(expected) << "|";
}

// The reference blocks default to all zeros, and the write cases show that such blocks are left
// out of the text. That gives the short 8-item form.
Coord MakeCoord(std::array<double, 7> ref_q_m = {}, std::array<double, 6> ref_q_e = {})
{
    Coord coord;
    coord.position = {0.5, 0.0, 0.3};
    coord.orientation = {180.0, 0.0, 90.0};
    coord.ref_frame = {"A", "B"};
    coord.ref_q_m = ref_q_m;
    coord.ref_q_e = ref_q_e;
    return coord;
}

// Fills every joint value, giving 13 numbers in the written text: 7 from q_m and 6 from q_e.
JPos MakeJPos(double value)
{
    JPos pos;
    pos.q_m.fill(value);
    pos.q_e.fill(value);
    return pos;
}

const std::array<double, 7> kRefQm = {1, 2, 3, 4, 5, 6, 7};
const std::array<double, 6> kRefQe = {8, 9, 10, 11, 12, 13};
// The 21 tokens are 3 position values, 3 orientation values, 2 frame names, 7 ref_q_m values and 6
// ref_q_e values.
const std::string kFullCoordText = "0.5 0 0.3 180 0 90 A B 1 2 3 4 5 6 7 8 9 10 11 12 13";

struct WriteCase {
    const char* name;
    ParamValue value;
    std::string text;
};

// The real-number texts match %g with the fewest significant digits that read back exactly. For
// example, 1e6 needs one digit, and %.1g switches to scientific once the exponent 6 reaches that
// precision. 1234567 needs seven digits, so it stays fixed. A Coord drops a reference block whose
// entries are all zero (-0 included), but a NaN entry keeps the block. Vector elements of JPos and
// Coord are joined with " : ".
TEST(ParamValueTextWrite, EveryAlternative)
{
    JPos q;
    q.q_m = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    const std::vector<WriteCase> cases = {
        {"int", 42, "42"},
        {"negative int", -3, "-3"},
        {"int minimum", INT_MIN, "-2147483648"},
        {"quarter", 0.25, "0.25"},
        {"whole real", 3.0, "3"},
        {"negative zero", -0.0, "-0"},
        {"seven digits", 0.1234567, "0.1234567"},
        {"tenth", 0.1, "0.1"},
        {"smallest fixed", 0.0001, "0.0001"},
        {"first scientific", 0.00001, "1e-05"},
        {"six digit whole", 123456.0, "123456"},
        {"seven digit whole", 1234567.0, "1234567"},
        {"one million", 1e6, "1e+06"},
        {"twelve digit whole", 123456789012.0, "123456789012"},
        {"sum of tenths", 0.1 + 0.2, "0.30000000000000004"},
        {"negative real", -1.5e-7, "-1.5e-07"},
        {"subnormal", 5e-324, "5e-324"},
        {"largest", DBL_MAX, "1.7976931348623157e+308"},
        {"large power", 1e100, "1e+100"},
        {"nan", kNaN, "nan"},
        {"infinity", kInf, "inf"},
        {"negative infinity", -kInf, "-inf"},
        {"string", std::string("home"), "home"},
        {"string with blank", std::string("a b"), "a b"},
        {"empty string", std::string(), ""},
        {"jpos", q, "0.1 0.2 0.3 0.4 0.5 0.6 0.7 0 0 0 0 0 0"},
        {"coord, 8 items", MakeCoord(), "0.5 0 0.3 180 0 90 A B"},
        {"coord, 15 items", MakeCoord(kRefQm), "0.5 0 0.3 180 0 90 A B 1 2 3 4 5 6 7"},
        {"coord, 21 items", MakeCoord(kRefQm, kRefQe), kFullCoordText},
        {"coord, negative zero blocks are empty", MakeCoord({-0.0, 0, 0, 0, 0, 0, 0}, {0, -0.0, 0, 0, 0, 0}),
            "0.5 0 0.3 180 0 90 A B"},
        {"coord, nan is a value", MakeCoord({0, 0, kNaN, 0, 0, 0, 0}),
            "0.5 0 0.3 180 0 90 A B 0 0 nan 0 0 0 0"},
        {"int vector", std::vector<int>{1, 2, 3}, "1 2 3"},
        {"real vector", std::vector<double>{0.5, -1.0}, "0.5 -1"},
        {"string vector", std::vector<std::string>{"a", "b"}, "a b"},
        {"one element", std::vector<int>{7}, "7"},
        {"empty int vector", std::vector<int>{}, ""},
        {"empty real vector", std::vector<double>{}, ""},
        {"empty string vector", std::vector<std::string>{}, ""},
        {"empty jpos vector", std::vector<JPos>{}, ""},
        {"empty coord vector", std::vector<Coord>{}, ""},
        {"jpos vector", std::vector<JPos>{MakeJPos(1), MakeJPos(1)},
            "1 1 1 1 1 1 1 1 1 1 1 1 1 : 1 1 1 1 1 1 1 1 1 1 1 1 1"},
        {"coord vector", std::vector<Coord>{MakeCoord(), MakeCoord(kRefQm)},
            "0.5 0 0.3 180 0 90 A B : 0.5 0 0.3 180 0 90 A B 1 2 3 4 5 6 7"},
    };
    // Every case runs even after a mismatch, and each failure reports its case name.
    for (const WriteCase& c : cases) {
        EXPECT_EQ(ValueToString(c.value), c.text) << c.name;
    }
}

TEST(ParamValueTextWrite, EmptyFrameNameKeepsItsBlanks)
{
    Coord coord = MakeCoord();
    coord.ref_frame = {"", "B"};
    // An empty frame name leaves two blanks in a row, so the text has one token fewer than a
    // whitespace split would need for eight items.
    EXPECT_EQ(ValueToString(coord), "0.5 0 0.3 180 0 90  B");
}

TEST(ParamValueTextWrite, CoordWithRefQeButNoRefQmIsRefused)
{
    // Nonzero ref_q_e with an all-zero ref_q_m has no written form, because the text can only drop
    // blocks from the end.
    const Coord bad = MakeCoord({}, kRefQe);
    // The bad Coord is tried alone and as the second vector element, so the check must run on
    // every element, not only the first.
    for (const ParamValue& value : {ParamValue(bad), ParamValue(std::vector<Coord>{MakeCoord(), bad})}) {
        try {
            ValueToString(value);
            // ADD_FAILURE records the failure without leaving the loop, so the second value is
            // still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                "[varnik::oka::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
        }
    }
}

// A user's program may set a global locale with a decimal comma and digit grouping; the texts must not
// change with it.
struct CommaDecimal : std::numpunct<char> {
    // Under this facet a locale-aware stream would write 1234567.5 as "1.234.567,5".
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(ParamValueText, IndependentOfGlobalLocale)
{
    // std::locale::global returns the locale it replaces. The locale object takes ownership of the
    // new facet. Results are only captured while the comma locale is active, and they are checked
    // after the previous locale is restored.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string written = ValueToString(ParamValue(std::vector<double>{1234567.5, 0.25}));
    const ParamValue read = StringToVariant("2.5 1234567");
    const std::string integer = ValueToString(1234567);
    std::locale::global(previous);
    EXPECT_EQ(written, "1234567.5 0.25");
    EXPECT_EQ(integer, "1234567");
    // The reading side must also ignore the locale: "2.5" has to parse as 2.5 and not stop at the
    // dot.
    EXPECT_TRUE(SameValue(read, std::vector<double>{2.5, 1234567.0}));
}

TEST(ParamValueText, ParamsToStringJoinsInKeyOrder)
{
    // Entries come out sorted by name, not in the order written, each as "name = value" and
    // separated by ", ".
    EXPECT_EQ(ParamsToString({}), "");
    EXPECT_EQ(ParamsToString({{"vel", 0.5}}), "vel = 0.5");
    EXPECT_EQ(ParamsToString({{"vel", 0.5}, {"target", std::string("home")}, {"n", std::vector<int>{1, 2}}}),
        "n = 1 2, target = home, vel = 0.5");
}

struct ReadCase {
    std::string text;
    ParamValue value;
};

// Builds a line of tokens: first, then count tokens of " 1", then last. For example, Tokens("A",
// 20) gives "A" followed by twenty 1s, which is 21 tokens.
std::string Tokens(const std::string& first, int count, const std::string& last = "")
{
    std::string text = first;
    for (int i = 0; i < count; ++i) {
        text += " 1";
    }
    return text + last;
}

// A token fitting in int reads as int, as with "-0" giving 0. Other decimal numbers read as
// double, including whole numbers past the int range, "+5", and underflow such as "1e-400", which
// becomes 0.0. Overflow, inf, nan, hex and malformed numbers stay strings. Several tokens give a
// vector of the widest class: mixed int and real gives doubles. 21 tokens in coordinate layout
// give a Coord. Thirteen numbers give an int vector, not a JPos. No tokens gives an empty string
// vector.
TEST(ParamValueTextRead, TokenClassesAndResultShapes)
{
    Coord full = MakeCoord(kRefQm, kRefQe);
    const std::vector<ReadCase> cases = {
        {"42", 42},
        {"-7", -7},
        {"007", 7},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Integers beyond 32 bits are still numbers, read as reals.
        {"2147483648", 2147483648.0},
        {"-99999999999", -99999999999.0},
        {"2.5", 2.5},
        {"1e3", 1000.0},
        {"1E5", 1e5},
        {"-1e-3", -1e-3},
        {".5", 0.5},
        {"5.", 5.0},
        {"+5", 5.0},
        {"-0.0", -0.0},
        {"0.30000000000000004", 0.1 + 0.2},
        // Below the normal range: the nearest double, subnormal or zero.
        {"1e-310", 1e-310},
        {"4.9e-324", 5e-324},
        {"1e-400", 0.0},
        {"hello", std::string("hello")},
        {"1e", std::string("1e")},
        {"0x1A", std::string("0x1A")},
        {"1.5.2", std::string("1.5.2")},
        {"1,5", std::string("1,5")},
        {"inf", std::string("inf")},
        {"nan", std::string("nan")},
        {"1e400", std::string("1e400")},
        {"-", std::string("-")},
        {"  padded\t", std::string("padded")},
        {"hello world", std::vector<std::string>{"hello", "world"}},
        {"", std::vector<std::string>{}},
        {" \t\n\v\f\r ", std::vector<std::string>{}},
        {"1 2 3", std::vector<int>{1, 2, 3}},
        {"1\t2\n3\r\n", std::vector<int>{1, 2, 3}},
        {"1 2.5", std::vector<double>{1.0, 2.5}},
        {"5 +5", std::vector<double>{5.0, 5.0}},
        {"0.5 -1e-3", std::vector<double>{0.5, -1e-3}},
        {"1 99999999999", std::vector<double>{1.0, 99999999999.0}},
        {kFullCoordText, full},
        {kFullCoordText + " " + kFullCoordText, std::vector<Coord>{full, full}},
        {"1 1 1 1 1 1 1 1 1 1 1 1 1", std::vector<int>(13, 1)},
    };
    for (const ReadCase& c : cases) {
        EXPECT_TRUE(SameValue(StringToVariant(c.text), c.value)) << "text |" << c.text << "|";
    }
}

// A mix of string and number tokens goes to coordinate grouping. Every text in the first loop has
// a token count that is not a multiple of 21: 8, 15, 27 (two JPos plus the colon), 2 and 22.
TEST(ParamValueTextRead, GroupingErrors)
{
    const char* not_multiple
        = "[varnik::oka::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord";
    // Coordinates written without their preferred joint values, and vectors of JPos with their colons,
    // cannot be read back.
    for (const std::string& text : {ValueToString(MakeCoord()), ValueToString(MakeCoord(kRefQm)),
             ValueToString(std::vector<JPos>{MakeJPos(1), MakeJPos(1)}), std::string("home 1"),
             kFullCoordText + " x"}) {
        try {
            StringToVariant(text);
            ADD_FAILURE() << "no exception for |" << text << "|";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), not_multiple) << text;
        }
    }
    // 21 tokens whose classes are not where a coordinate has them.
    for (const std::string& text : {Tokens("A", 20), Tokens("1", 19, " A"), Tokens("A B", 19)}) {
        EXPECT_THROW(StringToVariant(text), std::out_of_range) << text;
    }
}

TEST(ParamValueTextRead, ValuesToCoordRefusesDuplicatePositions)
{
    // The maps key token positions by class. A valid set covers positions 0 to 20, with strings at
    // 6 and 7 and numbers everywhere else, and yields exactly one Coord.
    std::map<unsigned long, int> ints;
    std::map<unsigned long, double> reals;
    std::map<unsigned long, std::string> strings{{6, "A"}, {7, "B"}};
    for (unsigned long i = 0; i < 21; ++i) {
        if (i != 6 && i != 7) {
            ints[i] = 1;
        }
    }
    EXPECT_EQ(ValuesToCoord(ints, reals, strings).size(), 1u);
    // Position 0 is already an int and position 6 is already a string, so a real at either one
    // claims a position twice. Both cases are refused with the same message.
    for (const unsigned long position : {0ul, 6ul}) {
        std::map<unsigned long, double> twice{{position, 2.0}};
        try {
            ValuesToCoord(ints, twice, strings);
            ADD_FAILURE() << "no exception for position " << position;
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "[varnik::oka::Robot::ValuesToCoord] Duplicate index keys exist");
        }
    }
}

TEST(ParamValueTextRead, ReplyLines)
{
    const std::map<std::string, ParamValue> read = LinesToParams({
        "count = 3",
        "ratio = 0.5",
        "label = home",
        "list = 1 2 3",
        "ab=1", // the character before "=" is dropped whatever it is
        "=5", // a line starting with "=" is its own name
        "abc", // so is a line without "="
        "", // the empty name, with no value tokens
        "count = 4", // the first line of a name counts
        "eq = a=b", // only the first "=" separates
        "pose = " + kFullCoordText,
    });
    // "ab=1" gives the name "a" and the value int 1. Leading blanks in a value are skipped like
    // any other whitespace.
    const std::map<std::string, ParamValue> expected = {
        {"count", 3},
        {"ratio", 0.5},
        {"label", std::string("home")},
        {"list", std::vector<int>{1, 2, 3}},
        {"a", 1},
        {"=5", 5},
        {"abc", std::string("abc")},
        {"", std::vector<std::string>{}},
        {"eq", std::string("a=b")},
        {"pose", MakeCoord(kRefQm, kRefQe)},
    };
    // Equal sizes, plus a check that every expected name is present, also proves that no extra
    // names were read.
    ASSERT_EQ(read.size(), expected.size());
    for (const auto& [name, value] : expected) {
        ASSERT_EQ(read.count(name), 1u) << name;
        EXPECT_TRUE(SameValue(read.at(name), value)) << name;
    }
    EXPECT_TRUE(LinesToParams({}).empty());
    // A single bad line fails the whole call. "home 1" mixes a string and a number that do not
    // form a coordinate, so it fails as in GroupingErrors.
    EXPECT_THROW(LinesToParams({"ok = 1", "bad = home 1"}), std::logic_error);
}

// Values whose text reads back as another alternative are in the reading table instead: whole reals
// and -0.0 (integer tokens), JPos (numbers only), vectors of JPos or Coord (the colons).
TEST(ParamValueText, RoundTripsKeepValueAndAlternative)
{
    Coord coord = MakeCoord(kRefQm, kRefQe);
    coord.position = {0.1, -0.2, 1e-7};
    // A subnormal value and a seven-digit value inside ref_q_e check that reference blocks
    // round-trip with full precision.
    coord.ref_q_e = {0.1234567, 1e-310, -2.5, 3, 4, 5};
    // Every value here reads back as its own alternative. 1e22 and 12345678901234567e3 are whole
    // numbers, but they lie beyond the int range, so they read back as double.
    const std::vector<ParamValue> values = {
        0,
        -12,
        INT_MAX,
        0.1,
        1.0 / 3,
        1234567.89,
        1e-310,
        DBL_MAX,
        -DBL_MIN,
        1e22,
        12345678901234567e3,
        std::string("home"),
        std::vector<int>{-1, 0, 1},
        std::vector<double>{0.5, 1.0 / 3, -2e-9},
        std::vector<std::string>{"a", "b", "c"},
        coord,
    };
    for (const ParamValue& value : values) {
        EXPECT_TRUE(SameValue(StringToVariant(ValueToString(value)), value)) << ValueToString(value);
    }
}

TEST(ParamValueText, RandomRealsRoundTripBitExact)
{
    // A fixed seed makes the 200000 values the same on every run.
    std::mt19937_64 generator(20260101);
    for (int i = 0; i < 200000; ++i) {
        // Raw 64-bit patterns cover every exponent, subnormals included. Infinities and NaN are
        // skipped because they read back as strings.
        const std::uint64_t bits = generator();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string text = ValueToString(value);
        const ParamValue read = StringToVariant(text);
        // Whole values within the int range read back as int, so they are widened to double before
        // comparison. The zero clause accepts -0.0, which is written "-0" and read back as int 0.
        const double back = read.index() == 0 ? std::get<int>(read) : std::get<double>(read);
        // ASSERT ends the test at the first mismatch, so a broken writer reports one text instead
        // of thousands.
        ASSERT_TRUE(SameBits(back, value) || (value == 0.0 && back == 0.0)) << text;
    }
}

TEST(ParamValueText, SendableNamesAndValues)
{
    // The empty name and non-ASCII bytes are accepted. Blanks, control characters (0x7f included),
    // commas, '=', parentheses and embedded NUL are refused.
    for (const char* name : {"vel", "target_1", "a.b", "x-y:z", "", "\xc3\xa9"}) {
        EXPECT_TRUE(IsSendableName(name)) << name;
    }
    for (const char* name : {"a b", "a\tb", "a\nb", "a,b", "a=b", "f(", "f)", "\x7f", "\x01"}) {
        EXPECT_FALSE(IsSendableName(name)) << name;
    }
    // The length-3 std::string keeps the embedded NUL. A plain const char* would end the name at
    // "a".
    EXPECT_FALSE(IsSendableName(std::string("a\0b", 3)));

    Coord bad_frame = MakeCoord();
    // A frame name containing ')' makes the Coord unsendable, both on its own and inside a vector.
    bad_frame.ref_frame[1] = "B)";
    // Values may hold blanks, '=', ':', NaN or nothing at all. Commas, parentheses, line breaks,
    // tabs and NUL are refused.
    for (const ParamValue& value : {ParamValue(1), ParamValue(kNaN), ParamValue(std::string("a b = c:d")),
             ParamValue(std::string()), ParamValue(std::vector<std::string>{"x", "y z"}),
             ParamValue(MakeCoord()), ParamValue(std::vector<JPos>{MakeJPos(0)})}) {
        EXPECT_TRUE(IsSendableValue(value)) << ValueToString(value);
    }
    for (const ParamValue& value : {ParamValue(std::string("a, b")), ParamValue(std::string("f()")),
             ParamValue(std::string("line\n")), ParamValue(std::string("tab\t")),
             ParamValue(std::string("a\0b", 3)), ParamValue(std::vector<std::string>{"x", "y,"}),
             ParamValue(bad_frame), ParamValue(std::vector<Coord>{MakeCoord(), bad_frame})}) {
        EXPECT_FALSE(IsSendableValue(value)) << ValueToString(value);
    }
}

} // namespace
} // namespace varnik::oka
