/*
 * Reads one YAML document into a Value and writes a Value back as block-style YAML. load checks
 * the UTF-8 and lets yaml-cpp's parser drive Builder, which keeps a stack of open collections and
 * hands a finished node to its parent through place. Anchors are stored with their node counts, so
 * that aliases can be copied and their growth limited. Plain scalars get their type from
 * classify_plain, and dump asks the same function whether a text needs quotes; a change to the
 * patterns therefore affects both directions.
 */
#include "common/yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/numtext.hpp"
#include "common/ordered_keys.hpp"
#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace norvane::yaml {

namespace {

constexpr int kMaxDepth = 256;
// Aliases can multiply a small text into a huge tree; a configuration never comes near this. Only the
// nodes aliases copy count: a large file without aliases is as large as its text.
constexpr size_t kMaxExpanded = 100'000;

std::string too_deep() {
    return "document nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)";
}

const std::string kTagStr = "tag:yaml.org,2002:str";
const std::string kTagInt = "tag:yaml.org,2002:int";
const std::string kTagFloat = "tag:yaml.org,2002:float";
const std::string kTagBool = "tag:yaml.org,2002:bool";
const std::string kTagNull = "tag:yaml.org,2002:null";
const std::string kTagMap = "tag:yaml.org,2002:map";
const std::string kTagSeq = "tag:yaml.org,2002:seq";
const std::string kTagTimestamp = "tag:yaml.org,2002:timestamp";

// The forms follow YAML 1.1: yes and on are booleans, a leading zero means octal, and colons
// separate base-60 digits. The patterns are anchored at both ends, so a match covers the whole
// scalar.
struct Patterns {
    Regex null_re{R"(^(?:~|null|Null|NULL)$)"};
    Regex true_re{R"(^(?:yes|Yes|YES|true|True|TRUE|on|On|ON)$)"};
    Regex false_re{R"(^(?:no|No|NO|false|False|FALSE|off|Off|OFF)$)"};
    Regex int_bin{R"(^[-+]?0b[01_]+$)"};
    // 010 is eight. 08 fits neither this form nor the decimal one, so it stays a text.
    Regex int_oct{R"(^[-+]?0[0-7_]+$)"};
    Regex int_dec{R"(^[-+]?(?:0|[1-9][0-9_]*)$)"};
    Regex int_hex{R"(^[-+]?0x[0-9a-fA-F_]+$)"};
    Regex int_sexa{R"(^[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+$)"};
    // A plain scalar: the exponent needs its sign, and a number starting with the point has none.
    Regex float_dec{
        R"(^(?:[-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)$)"};
    // Behind an explicit !!float tag any decimal float text is taken.
    Regex float_tagged{R"(^[-+]?(?:[0-9][0-9_]*(?:\.[0-9_]*)?|\.[0-9_]+)(?:[eE][-+]?[0-9]+)?$)"};
    Regex float_sexa{R"(^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*$)"};
    Regex float_inf{R"(^[-+]?\.(?:inf|Inf|INF)$)"};
    Regex float_nan{R"(^\.(?:nan|NaN|NAN)$)"};
    Regex timestamp{
        R"(^[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?)"
        R"((?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?)?$)"};
};

const Patterns& patterns() {
    // Compiled once, on first use; the language makes this initialization safe between threads.
    static const Patterns p;
    return p;
}

std::string strip_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

// Magnitude of an integer text: exact while it fits 64 bits, and as a double beside it.
struct Magnitude {
    // Wraps around after an overflow, so it may be read only while `overflow` is false; `approx`
    // takes its place then.
    uint64_t exact = 0;
    bool overflow = false;
    double approx = 0;
    void push(unsigned digit, unsigned base) {
        approx = approx * base + digit;
        // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10,
        // with exact at 1844674407370955161, a digit 5 still fits (it gives the largest 64-bit
        // value) and a digit 6 does not.
        if (exact > (std::numeric_limits<uint64_t>::max() - digit) / base) overflow = true;
        exact = exact * base + digit;
    }
    // Appends a whole part instead of a digit, for base-60 numbers: 1:30 gives 1 * 60 + 30 = 90.
    void push_value(const Magnitude& part, unsigned base) {
        approx = approx * base + part.approx;
        if (part.overflow || exact > (std::numeric_limits<uint64_t>::max() - part.exact) / base)
            overflow = true;
        exact = exact * base + part.exact;
    }
};

// Picks the narrowest fitting kind: signed 64-bit first, unsigned for larger positive numbers, and
// a double for what fits neither, at the cost of exact digits.
Value make_int(bool neg, const Magnitude& m) {
    constexpr auto kI64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (m.overflow) return Value(neg ? -m.approx : m.approx);
    if (neg) {
        if (m.exact <= kI64Max) return Value(-static_cast<int64_t>(m.exact));
        // The magnitude 2^63 does not fit int64_t before negation, so the smallest value is named
        // directly.
        if (m.exact == kI64Max + 1) return Value(std::numeric_limits<int64_t>::min());
        return Value(-m.approx);
    }
    if (m.exact <= kI64Max) return Value(static_cast<int64_t>(m.exact));
    return Value(m.exact);
}

// The patterns are tested on the original text, underscores and sign included, while the digits
// are taken from the cleaned body.
Value parse_int(std::string_view text) {
    const auto& p = patterns();
    std::string s = strip_underscores(text);
    bool neg = false;
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        i = 1;
    }
    std::string body = s.substr(i);
    auto accumulate = [](std::string_view digits, unsigned base) {
        Magnitude m;
        for (char c : digits) {
            // Setting bit 0x20 turns an upper-case letter into lower case, so F and f both give
            // 15.
            unsigned d = (c >= '0' && c <= '9') ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            m.push(d, base);
        }
        return m;
    };
    std::string t(text);
    if (p.int_sexa.match(t)) {
        Magnitude v;
        size_t start = 0;
        while (start <= body.size()) {
            size_t colon = body.find(':', start);
            std::string part =
                body.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            v.push_value(accumulate(part, 10), 60);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
        return make_int(neg, v);
    }
    // Two characters of prefix go for binary and hex, one zero for octal. Underscores alone behind
    // the prefix leave no digits and give 0.
    if (p.int_bin.match(t)) return make_int(neg, accumulate(body.substr(2), 2));
    if (p.int_hex.match(t)) return make_int(neg, accumulate(body.substr(2), 16));
    if (p.int_oct.match(t)) return make_int(neg, accumulate(body.substr(1), 8));
    if (p.int_dec.match(t)) return make_int(neg, accumulate(body, 10));
    // Reached only for text under an explicit !!int tag; the other callers have matched one of the
    // patterns already.
    throw Error("invalid integer");
}

// Expects text without underscores and without a leading plus, which from_chars refuses. The
// callers strip both.
double to_double(std::string_view digits) {
    double d = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity, underflow as zero, as strtod would give.
        bool big = digits.find_first_of("eE") == std::string_view::npos ||
                   digits[digits.find_first_of("eE") + 1] != '-';
        return big ? std::numeric_limits<double>::infinity() : 0.0;
    }
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) throw Error("invalid float");
    return d;
}

Value parse_float(std::string_view text) {
    const auto& p = patterns();
    std::string t(text);
    // The sign is taken off once here and put back at the end, so the branches in between work on
    // magnitudes.
    std::string s = strip_underscores(text);
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.erase(0, 1);
    }
    double v;
    if (p.float_inf.match(t)) {
        v = std::numeric_limits<double>::infinity();
    } else if (p.float_nan.match(t)) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (p.float_sexa.match(t)) {
        // Horner's scheme in base 60, where the last part may carry a fraction: 1:30.5 gives 1 *
        // 60 + 30.5 = 90.5.
        v = 0;
        size_t start = 0;
        for (;;) {
            size_t colon = s.find(':', start);
            std::string part =
                s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (part.empty() || part == ".") part = "0";
            if (part.back() == '.') part += '0';
            v = v * 60 + to_double(part);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    } else if (p.float_tagged.match(t) || p.int_dec.match(t)) {
        // A point at either end of the number gets a zero beside it: 5. becomes 5.0 and .5 becomes
        // 0.5.
        if (!s.empty() && s.back() == '.') s += '0';
        if (!s.empty() && s.front() == '.') s.insert(s.begin(), '0');
        // "1.e5" -> "1.0e5"
        auto epos = s.find_first_of("eE");
        if (epos != std::string::npos && epos > 0 && s[epos - 1] == '.') s.insert(epos, "0");
        v = to_double(s);
    } else if (p.int_bin.match(t) || p.int_oct.match(t) || p.int_hex.match(t) || p.int_sexa.match(t)) {
        // Passes the original text, because parse_int handles the sign itself; applying neg here
        // as well would cancel it.
        return Value(parse_int(text).get<double>());
    } else {
        throw Error("invalid float");
    }
    return Value(neg ? -v : v);
}

enum class Plain { kNull, kBool, kInt, kFloat, kTimestamp, kString };

// Decides what an unquoted text means. resolve_plain uses it for reading and needs_quotes for
// writing, so a text that would come back as another type gets quoted. The empty text counts as
// null.
Plain classify_plain(const std::string& s) {
    const auto& p = patterns();
    if (s.empty() || p.null_re.match(s)) return Plain::kNull;
    if (p.true_re.match(s) || p.false_re.match(s)) return Plain::kBool;
    if (p.int_bin.match(s) || p.int_oct.match(s) || p.int_dec.match(s) || p.int_hex.match(s) ||
        p.int_sexa.match(s))
        return Plain::kInt;
    if (p.float_dec.match(s) || p.float_sexa.match(s) || p.float_inf.match(s) || p.float_nan.match(s))
        return Plain::kFloat;
    if (p.timestamp.match(s)) return Plain::kTimestamp;
    return Plain::kString;
}

Value resolve_plain(const std::string& s) {
    switch (classify_plain(s)) {
        case Plain::kNull:
            return Value(nullptr);
        case Plain::kBool:
            // The class already says that one of the two boolean patterns matched, so failing the
            // true pattern means false.
            return Value(static_cast<bool>(patterns().true_re.match(s)));
        case Plain::kInt:
            return parse_int(s);
        case Plain::kFloat:
            return parse_float(s);
        case Plain::kTimestamp:
        // A timestamp is kept as its text. It has a class of its own so that the emitter quotes a
        // string that looks like one.
        case Plain::kString:
            break;
    }
    return Value(s);
}

// Builds the tree from the parser's events, with no node graph in between: mappings are filled in time
// linear in their size, and only what aliases copy counts against the expansion limit.
class Builder : public YAML::EventHandler {
  public:
    // Moves the tree out, so it is meant to be called once, after the document has been parsed.
    Value take() { return std::move(_result); }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        ++_nodes;
        // Anchor 0 means the node has none. A scalar or null is one node, hence the count of 1.
        if (anchor) _anchors[anchor] = Anchored{Anchored::Kind::null, {}, {}, {}, 1};
        // The second argument is used where a key is expected: a null key gets the text "null".
        place(Value(nullptr), Key{.text = "null"}, mark);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& text) override {
        ++_nodes;
        if (anchor) _anchors[anchor] = Anchored{Anchored::Kind::scalar, text, tag, {}, 1};
        // Keys stay texts and are not resolved to a type, so the key 1 becomes "1". The check
        // comes first because resolving could throw for a text that is a fine key.
        if (expecting_key()) {
            set_key(scalar_key(text, tag, mark));
            return;
        }
        place(scalar_at(text, tag, mark), {}, mark);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        auto it = _anchors.find(anchor);
        // The parser knows the anchor from its start on; a use inside its own node refers to itself.
        if (it == _anchors.end()) throw Error("recursive alias" + where(mark));
        // The reference stays valid below because neither place nor set_key touches _anchors.
        const Anchored& a = it->second;
        // Counted before the copy is made, so an expanding document is stopped before its tree
        // takes up the memory.
        _expanded += a.nodes;
        if (_expanded > kMaxExpanded)
            throw Error("document too large: aliases expand to more than " + std::to_string(kMaxExpanded) +
                        " nodes" + where(mark));
        // Copied nodes also count toward the anchors around them. A list of ten scalars is 11
        // nodes; an anchored list of ten aliases to it is 1 + 10 * 11 = 111, so nested growth is
        // seen in full.
        _nodes += a.nodes;
        switch (a.kind) {
            case Anchored::Kind::null:
                place(Value(nullptr), Key{.text = "null"}, mark);
                return;
            case Anchored::Kind::scalar:
                if (expecting_key()) {
                    // Resolved anew from the raw text, since the same anchor may serve as a key in
                    // one place and as a typed value in another.
                    set_key(scalar_key(a.raw, a.tag, mark));
                    return;
                }
                place(scalar_at(a.raw, a.tag, mark), {}, mark);
                return;
            case Anchored::Kind::collection:
                // Copies the collection, as later aliases may need it again. With no key text
                // passed, place refuses it where a key is expected.
                place(Value(a.value), {}, mark);
                return;
        }
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, kTagSeq, Value::array());
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, tag, anchor, kTagMap, Value::object());
    }
    void OnMapEnd() override { close(); }

  private:
    // What an anchor stands for: a scalar as written (resolved where an alias uses it), or a collection.
    struct Anchored {
        enum class Kind { null, scalar, collection } kind = Kind::null;
        std::string raw, tag;
        Value value;
        std::size_t nodes = 0;
    };
    // A node in the place of a mapping key: its text, or none for a collection.
    struct Key {
        std::optional<std::string> text;
        // Set for a plain <<, whose value is merged into the mapping instead of being stored under
        // that name.
        bool merge = false;
    };
    // One open collection, from its start event to its end event. The innermost is at the back of
    // _stack.
    struct Frame {
        Value value;  // the array, or the mapping's own keys
        detail::ObjectFill fill;
        YAML::Mark mark;
        YAML::anchor_t anchor = 0;
        std::size_t nodes_before = 0;
        // Alternates between key and value while a mapping is read; for an array it has no
        // meaning.
        bool expecting_key = true;
        Key key;
        // Keys brought in by merge keys, the earliest source first; the own keys go over them.
        Value::object_t::Container merged;
        // The names already in `merged`, so that looking for an earlier source does not search the
        // list.
        std::unordered_set<std::string> merged_keys;
    };

    Value _result;
    std::vector<Frame> _stack;
    std::unordered_map<YAML::anchor_t, Anchored> _anchors;
    std::size_t _nodes = 0;
    std::size_t _expanded = 0;

    static std::string where(const YAML::Mark& mark) {
        if (mark.is_null()) return "";
        // The parser's marks count from 0, people from 1.
        return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
    }

    // Collections only: a scalar adds no level.
    void check_depth(const YAML::Mark& mark) const {
        // Tested before the push, so 256 open collections are allowed and the next one throws.
        if (_stack.size() >= static_cast<std::size_t>(kMaxDepth)) throw Error(too_deep() + where(mark));
    }

    bool expecting_key() const {
        return !_stack.empty() && _stack.back().value.is_object() && _stack.back().expecting_key;
    }

    static Key scalar_key(const std::string& text, const std::string& tag, const YAML::Mark& mark) {
        if (!utf8::is_valid(text))
            throw Error("mapping key is not valid UTF-8 after unescaping" + where(mark));
        // The parser gives a plain scalar the tag "?" and a quoted one "!", so a quoted "<<" is an
        // ordinary key.
        return Key{.text = text, .merge = text == "<<" && (tag == "?" || tag.empty())};
    }

    static Value scalar_at(const std::string& text, const std::string& tag, const YAML::Mark& mark) {
        try {
            return scalar(text, tag);
        } catch (const Error& e) {
            // Positions only: the text may be a decrypted configuration and must not reach a log.
            throw Error(std::string(e.what()) + where(mark));
        }
    }

    void set_key(Key key) {
        // Callers check first that a mapping is open and waits for a key. The key rests in the
        // frame until place receives its value.
        Frame& f = _stack.back();
        f.key = std::move(key);
        f.expecting_key = false;
    }

    void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
              const std::string& own_tag, Value empty) {
        check_depth(mark);
        // Refused at the start event, before the contents of such a key are built.
        if (expecting_key()) throw Error("mapping keys must be scalars" + where(mark));
        if (!(tag.empty() || tag == "?" || tag == "!" || tag == own_tag))
            throw Error("unsupported tag" + where(mark));
        ++_nodes;
        Frame f;
        f.value = std::move(empty);
        if (f.value.is_object()) f.fill = detail::ObjectFill(f.value);
        f.mark = mark;
        f.anchor = anchor;
        // Leaves the collection itself out of the earlier count, so the difference taken in close
        // covers it and its contents.
        f.nodes_before = _nodes - 1;
        _stack.push_back(std::move(f));
    }

    void close() {
        // The frame leaves the stack before the value is placed, because place looks at the back
        // of the stack to find the parent.
        Frame f = std::move(_stack.back());
        _stack.pop_back();
        Value done = std::move(f.value);
        if (done.is_object()) {
            f.fill.finish();
            if (!f.merged.empty()) done = over_merged(std::move(f.merged), std::move(done));
        }
        // Recorded only now, when the node is complete. An alias inside its own node therefore
        // finds no entry, which OnAlias reports as recursive. The value is copied here because the
        // original is moved to the parent next.
        if (f.anchor)
            _anchors[f.anchor] = Anchored{Anchored::Kind::collection, {}, {}, done, _nodes - f.nodes_before};
        place(std::move(done), {}, f.mark);
    }

    // The merged keys in their order, each own key over the merged one of its name or after them.
    static Value over_merged(Value::object_t::Container merged, Value own) {
        // Views into the names held by `merged`, which must therefore not grow or be moved while
        // lookups go on.
        std::unordered_map<std::string_view, std::size_t> at;
        for (std::size_t i = 0; i < merged.size(); ++i) at.emplace(merged[i].first, i);
        // New keys wait here, since appending them to `merged` at once could move its strings and
        // leave the views dangling. Merged {a: 1, b: 2} under own {b: 3, c: 4} gives {a: 1, b: 3,
        // c: 4}.
        std::vector<std::pair<std::string, Value>> added;
        for (auto& [key, value] : own.get_ref<Value::object_t&>()) {
            if (auto hit = at.find(key); hit != at.end())
                merged[hit->second].second = std::move(value);
            else
                added.emplace_back(key, std::move(value));
        }
        for (auto& [key, value] : added) merged.emplace_back(std::move(key), std::move(value));
        Value out = Value::object();
        // Assigns the underlying vector in one go; inserting through the ordered map would search
        // its keys linearly for each insertion.
        static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>()) = std::move(merged);
        return out;
    }

    // The first source to bring a name wins: <<: [{a: 1}, {a: 2}] gives a the value 1. Several
    // merge keys in one mapping add to the same list in document order.
    void merge_into(Frame& f, const Value& src) {
        auto take = [&](const Value& s) {
            for (auto it = s.begin(); it != s.end(); ++it)
                if (f.merged_keys.insert(it.key()).second) f.merged.emplace_back(it.key(), it.value());
        };
        if (src.is_object()) {
            take(src);
        } else if (src.is_array()) {
            for (const auto& s : src)
                if (!s.is_object()) throw Error("merge key expects a mapping or a list of mappings");
            for (const auto& s : src) take(s);
        } else {
            throw Error("merge key expects a mapping or a list of mappings");
        }
    }

    // A finished node goes where its parent expects it; `key` is what it is worth as a mapping key.
    void place(Value&& v, Key key, const YAML::Mark& mark) {
        // With nothing open, the node is the document's root.
        if (_stack.empty()) {
            _result = std::move(v);
            return;
        }
        Frame& f = _stack.back();
        if (f.value.is_array()) {
            f.value.get_ref<Value::array_t&>().push_back(std::move(v));
            return;
        }
        if (f.expecting_key) {
            // Collections arrive without a key text. This check and scalar_key make sure that a
            // stored key has one, which the dereference below relies on.
            if (!key.text) throw Error("mapping keys must be scalars" + where(mark));
            set_key(std::move(key));
            return;
        }
        // The value completes the pair, so the next node in this mapping is a key again.
        f.expecting_key = true;
        if (f.key.merge)
            merge_into(f, v);
        else
            f.fill.add(std::move(*f.key.text), std::move(v));
    }

    [[noreturn]] static void unknown_tag(const std::string&) { throw Error("unsupported tag"); }

    // An untagged plain scalar is resolved by its looks; a quoted one, tagged "!", stays a text,
    // so "1" in quotes is not a number. An explicit type tag decides regardless of looks and
    // throws when the text does not fit.
    static Value scalar(const std::string& text, const std::string& tag) {
        // Some escapes (\N, \L, \P) come back from the parser as raw Latin-1 bytes.
        if (!utf8::is_valid(text)) throw Error("scalar is not valid UTF-8 after unescaping; use \\u escapes");
        if (tag == "?" || tag.empty()) return resolve_plain(text);
        if (tag == "!" || tag == kTagStr || tag == kTagTimestamp) return Value(text);
        if (tag == kTagInt) return parse_int(text);
        if (tag == kTagFloat) return parse_float(text);
        if (tag == kTagBool) {
            if (patterns().true_re.match(text)) return Value(true);
            if (patterns().false_re.match(text)) return Value(false);
            throw Error("invalid boolean");
        }
        // The tag alone decides; the text behind it is dropped.
        if (tag == kTagNull) return Value(nullptr);
        unknown_tag(tag);
    }
};

// ---- emitter ----

bool needs_quotes(const std::string& s) {
    if (s.empty()) return true;
    // Without quotes these would be read back as null, a boolean, a number or a timestamp.
    if (classify_plain(s) != Plain::kString) return true;
    // The loader reads y and n as texts, but YAML 1.1 lists them as booleans, so other readers may
    // differ.
    if (s == "<<" || s == "y" || s == "Y" || s == "n" || s == "N" || s == "=") return true;
    // These characters have a meaning of their own at the start of a scalar, or, like the space,
    // would be lost there.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`. ").find(s.front()) != std::string_view::npos) return true;
    if (s.back() == ' ' || s.back() == ':' || s.back() == '\t') return true;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // A colon before a space would end a key, and a # after a space would begin a comment.
        // Inside a:b or a#b both are harmless.
        if (c == ':' && i + 1 < s.size() && (s[i + 1] == ' ')) return true;
        if (c == '#' && i > 0 && (s[i - 1] == ' ')) return true;
        if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',') return true;
    }
    // Line separators, the byte order mark and the no-break space are hard to see or may be taken
    // for line breaks, so they force quotes.
    for (char32_t cp : utf8::decode(s))
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xA0) return true;
    return false;
}

std::string double_quoted(const std::string& s) {
    std::string out = "\"";
    // In this loop `continue` means the character has been written; `break` leaves the switch for
    // the general handling below it.
    for (char32_t cp : utf8::decode(s)) {
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case 0:
                out += "\\0";
                continue;
            // \u rather than \N \L \P: every reader decodes those to UTF-8.
            case 0x85:
                out += "\\u0085";
                continue;
            case 0x2028:
                out += "\\u2028";
                continue;
            case 0x2029:
                out += "\\u2029";
                continue;
            case 0xFEFF:
                out += "\\uFEFF";
                continue;
            default:
                break;
        }
        if (cp < 0x20 || cp == 0x7f) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(cp) & 0xffu);
            out += buf;
        } else {
            utf8::append(out, cp);
        }
    }
    out += '"';
    return out;
}

std::string string_text(const std::string& s) {
    // Checked first, because decoding would replace the bad bytes with U+FFFD and change the text
    // without notice.
    if (!utf8::is_valid(s)) throw Error("cannot write a text that is not valid UTF-8");
    return needs_quotes(s) ? double_quoted(s) : s;
}

std::string float_text(double d) {
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
    std::string r = float_repr(d);
    // The loader's plain float form needs a point: 5 would come back as an integer and 1e+20 as a
    // text. They become 5.0 and 1.0e+20.
    if (r.find('.') == std::string::npos) {
        auto e = r.find('e');
        r.insert(e == std::string::npos ? r.size() : e, ".0");
    }
    return r;
}

std::string scalar_text(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "true" : "false";
        case Value::value_t::number_integer:
            return std::to_string(v.get<int64_t>());
        case Value::value_t::number_unsigned:
            return std::to_string(v.get<uint64_t>());
        case Value::value_t::number_float:
            return float_text(v.get<double>());
        case Value::value_t::string:
            return string_text(v.get_ref<const std::string&>());
        // Containers get here only when empty, since the callers send the others through emit;
        // hence the fixed flow forms.
        case Value::value_t::object:
            return "{}";
        case Value::value_t::array:
            return "[]";
        default:
            throw Error("cannot write a binary value");
    }
}

bool is_block(const Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

void emit(const Value& v, size_t indent, std::string& out);

// Writes what follows a key's colon: a non-empty container starts on the next line, two columns
// deeper, and anything else stays on the same line.
void emit_entry_value(const Value& value, size_t indent, std::string& out) {
    if (is_block(value)) {
        out += '\n';
        emit(value, indent + 2, out);
    } else {
        out += ' ';
        out += scalar_text(value);
        out += '\n';
    }
}

void emit(const Value& v, size_t indent, std::string& out) {
    std::string pad(indent, ' ');
    if (!is_block(v)) {
        out += pad + scalar_text(v) + "\n";
    } else if (v.is_object()) {
        // Sorts pointers, so neither keys nor values are copied. The output is ordered by key and
        // does not keep the mapping's own order.
        std::vector<std::pair<const std::string*, const Value*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // Byte order of UTF-8 is code-point order.
        std::sort(items.begin(), items.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, value] : items) {
            // Keys go through the same quoting as values, so a key such as yes or 1 is written in
            // quotes.
            std::string k = string_text(*key);
            out += pad;
            // Measures bytes, quotes and escapes included. There are never fewer bytes than
            // characters, so the explicit form sets in early rather than late.
            if (k.size() > 1000) {
                // Implicit keys are limited to 1024 characters; use the explicit form.
                out += "? " + k + "\n" + pad + ":";
            } else {
                out += k + ":";
            }
            emit_entry_value(*value, indent, out);
        }
    } else if (v.is_array()) {
        for (const auto& item : v) {
            if (is_block(item)) {
                // The child is written at full depth and its first indentation cut off, because "-
                // " fills those two columns. A list with {a: 1, b: 2} gives "- a: 1" and then "
                // b: 2".
                std::string child;
                emit(item, indent + 2, child);
                out += pad + "- " + child.substr(indent + 2);
            } else {
                out += pad + "- " + scalar_text(item) + "\n";
            }
        }
    }
}

// Counts documents without building them; stops at two.
class DocumentCounter : public YAML::EventHandler {
  public:
    // The start marks are kept, not just their number, because load compares the positions of two
    // documents.
    std::vector<YAML::Mark> starts;
    void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
};

}  // namespace

Value load(std::string_view text) {
    if (!utf8::is_valid(text)) throw Error("YAML text is not valid UTF-8");
    const std::string owned(text);
    try {
        // Not LoadAll: the parser never gets past a stray "," at the start of a document and
        // would hand out empty documents for ever.
        std::istringstream in(owned);
        YAML::Parser parser(in);
        DocumentCounter first;
        Builder builder;
        // The parser takes a single handler, so this one passes the start of the document to the
        // counter and the nodes to the builder in one pass.
        struct Both : DocumentCounter {
            DocumentCounter& counter;
            Builder& builder;
            Both(DocumentCounter& c, Builder& b) : counter(c), builder(b) {}
            void OnDocumentStart(const YAML::Mark& m) override { counter.OnDocumentStart(m); }
            void OnNull(const YAML::Mark& m, YAML::anchor_t a) override { builder.OnNull(m, a); }
            void OnAlias(const YAML::Mark& m, YAML::anchor_t a) override { builder.OnAlias(m, a); }
            void OnScalar(const YAML::Mark& m, const std::string& t, YAML::anchor_t a,
                          const std::string& v) override {
                builder.OnScalar(m, t, a, v);
            }
            void OnSequenceStart(const YAML::Mark& m, const std::string& t, YAML::anchor_t a,
                                 YAML::EmitterStyle::value s) override {
                builder.OnSequenceStart(m, t, a, s);
            }
            void OnSequenceEnd() override { builder.OnSequenceEnd(); }
            void OnMapStart(const YAML::Mark& m, const std::string& t, YAML::anchor_t a,
                            YAML::EmitterStyle::value s) override {
                builder.OnMapStart(m, t, a, s);
            }
            void OnMapEnd() override { builder.OnMapEnd(); }
        } both(first, builder);
        // An empty stream, or one with comments alone, holds no document and gives null.
        if (!parser.HandleNextDocument(both) || first.starts.empty()) return Value(nullptr);
        DocumentCounter second;
        // The rest is parsed for its events only, without building anything. This must come before
        // take, so that a second document is refused and not ignored.
        parser.HandleNextDocument(second);
        if (!second.starts.empty()) {
            // Two documents starting at the same position mean that the parser made no progress,
            // which is the stray comma described above.
            if (first.starts[0].pos == second.starts[0].pos)
                throw Error("unexpected ',' outside a flow collection");
            throw Error("expected a single document in the stream, but found another document");
        }
        return builder.take();
    } catch (const YAML::DeepRecursion& e) {
        // DeepRecursion derives from YAML::Exception, so its handler has to stand before the
        // general one to give the same message as the builder's own depth check.
        throw Error(too_deep() + " at line " + std::to_string(e.mark.line + 1) + ", column " +
                    std::to_string(e.mark.column + 1));
    } catch (const YAML::Exception& e) {
        throw Error(e.what());
    }
}

// The text ends with a newline, also for a lone scalar. A binary value or a text with invalid
// UTF-8 throws, and no partial output is returned.
std::string dump(const Value& value) {
    std::string out;
    emit(value, 0, out);
    return out;
}

}  // namespace norvane::yaml
