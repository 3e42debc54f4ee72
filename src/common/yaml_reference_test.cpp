// Our YAML 1.1 resolver against an independent one: /usr/bin/python3 with its yaml module
// (yaml.safe_load) reads the same documents, and both must agree on every scalar's type and value,
// also after our emitter has written the value and each side reads it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/numtext.hpp"
#include "common/value.hpp"
#include "common/yaml.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;

// Reads a JSON list of documents, writes a JSON list of [type, text] for each document's key "k".
constexpr const char* kReader = R"PY(
import json, sys, datetime, yaml
out = []
for doc in json.load(open(sys.argv[1], encoding="utf-8")):
    try:
        v = yaml.safe_load(doc)["k"]
    except Exception as e:
        out.append(["error", type(e).__name__])
        continue
    if isinstance(v, bool): out.append(["bool", str(v)])
    elif v is None: out.append(["null", ""])
    elif isinstance(v, int): out.append(["int", str(v)])
    elif isinstance(v, float): out.append(["float", repr(v)])
    elif isinstance(v, (datetime.date, datetime.datetime)): out.append(["timestamp", ""])
    elif isinstance(v, str): out.append(["str", v])
    else: out.append(["other", type(v).__name__])
json.dump(out, open(sys.argv[2], "w", encoding="utf-8"))
)PY";

struct Described {
    std::string type, text;
};

Described describe_ours(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return {"null", ""};
        case Value::value_t::boolean:
            return {"bool", v.get<bool>() ? "True" : "False"};
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return {"int", to_text(v)};
        case Value::value_t::number_float:
            return {"float", float_repr(v.get<double>())};
        case Value::value_t::string:
            return {"str", v.get<std::string>()};
        default:
            return {"other", v.dump()};
    }
}

// Runs the python reader over `docs`; an empty result when python or its yaml module is missing.
std::optional<std::vector<Described>> python_reads(const std::vector<std::string>& docs) {
    norvane::testkit::TempDir dir("norvane-yaml");
    const fs::path in = dir / "in.json", out = dir / "out.json";
    norvane::testkit::write_file(in, Value(docs).dump());
    norvane::testkit::Child python({"/usr/bin/python3", "-c", kReader, in.string(), out.string()},
                                   {.to_our_stderr = true});
    std::optional<std::vector<Described>> result;
    if (python.wait() == 0) {
        std::vector<Described> got;
        for (const auto& e : Value::parse(norvane::testkit::slurp(out))) got.push_back({e[0], e[1]});
        result = std::move(got);
    }
    return result;
}

// Plain, then quoted forms; each becomes the document "k: <scalar>".
const char* const kScalars[] = {
    // floats
    "1.5", "1.5e3", "1.5e+3", "1.5E-3", "-.5", ".5", "+.5", ".5e+3", ".5e3", "1.", "1.e+5", "1_0.5", "._5",
    "1e5", "1.0e5", "-2.5e-3", "1__0.0_1", "+1.5", "1:30.5", "190:20:30.15", "-1:30.5", ".inf", "-.Inf",
    "+.INF", ".NaN", ".nan", "-.nan", ".Nan", "1e400", "1.0e+400", "0.0", "-0.0",
    // ints
    "0x_1A", "0x1f", "0xG", "0o17", "017", "08", "0b101", "0b2", "1_000", "+0", "-0", "0", "12", "-17",
    "1:30", "1:60", "190:20:30", "0:30", "-1:00:00", "9223372036854775807", "-9223372036854775808",
    "18446744073709551615", "_1",
    // booleans and their spellings
    "true", "True", "TRUE", "tRue", "yes", "Yes", "YES", "y", "Y", "n", "N", "no", "No", "NO", "nO", "on",
    "On", "ON", "off", "Off", "OFF",
    // null forms
    "~", "null", "Null", "NULL", "nuLL", "",
    // timestamps
    "2002-12-14", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-14 21:59:43.10",
    "2001-12-14T21:59:43Z", "2001-1-4", "2001-01-04T1:2:3",
    // texts and quoted forms
    "中文", "1.2.3", "abc def", "'1.5'", "\"yes\"", "'0x10'", "\"~\"", "''", "!!str 3", "!!float 1.5e3",
    "!!int '12'", "\"2002-12-14\"", "'.inf'"};

TEST(YamlReference, ResolverAgreesWithAnIndependentYaml11Reader) {
    std::vector<std::string> docs;
    for (const char* s : kScalars) docs.push_back(std::string("k: ") + s + "\n");
    auto reference = python_reads(docs);
    ASSERT_TRUE(reference) << "/usr/bin/python3 with its yaml module (Debian python3-yaml) is needed";
    ASSERT_EQ(reference->size(), docs.size());

    // What our reader gives, then our emitter's text for it: python must read that back the same.
    std::vector<std::string> saved;
    std::vector<Value> ours;
    for (size_t i = 0; i < docs.size(); ++i) {
        const Described& want = (*reference)[i];
        Value v = yaml::load(docs[i])["k"];
        ours.push_back(v);
        Described got = describe_ours(v);
        if (want.type == "timestamp") {
            // Timestamps stay text here: the scalar as written.
            EXPECT_EQ(got.type, "str") << docs[i];
            EXPECT_EQ(got.text, std::string(kScalars[i])) << docs[i];
        } else {
            EXPECT_EQ(got.type, want.type) << docs[i];
            EXPECT_EQ(got.text, want.text) << docs[i];
        }
        saved.push_back(yaml::dump(Value{{"k", v}}));
    }
    auto reread = python_reads(saved);
    ASSERT_TRUE(reread);
    for (size_t i = 0; i < saved.size(); ++i) {
        Described mine = describe_ours(ours[i]);
        EXPECT_EQ((*reread)[i].type, mine.type) << saved[i];
        EXPECT_EQ((*reread)[i].text, mine.text) << saved[i];
        EXPECT_EQ(describe_ours(yaml::load(saved[i])["k"]).text, mine.text) << saved[i];
    }
}

}  // namespace
}  // namespace norvane
