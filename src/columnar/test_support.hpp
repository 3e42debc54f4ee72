// Test helpers: fixture files and their expected contents (written by tools/arrowcheck).
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "columnar/ipc.hpp"
#include "testing/build_dir.hpp"
#include "testing/files.hpp"

namespace norvane::columnar::testkit {

using norvane::testkit::source_dir;

inline std::filesystem::path testdata() { return norvane::testkit::source_dir() / "src/columnar/testdata"; }

using norvane::testkit::slurp_bytes;
// Opening for output truncates, so an existing file is replaced. Binary mode keeps the bytes free
// of newline translation.
inline void spit(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two lowercase digits for each byte, high half first: byte 0xA7 gives "a7". The loop variable is
// unsigned, since a negative char would index before the digits.
inline std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += d[c >> 4], out += d[c & 15];
    return out;
}

inline bool is_stream_name(const std::filesystem::path& p) { return p.extension() == ".arrows"; }

// The extension alone picks the reader: ".arrows" is read as a stream, and any other name as the
// file form.
inline Frame read_any(const std::filesystem::path& p, const ReadOptions& o = {}) {
    if (is_stream_name(p)) return read_stream(slurp_bytes(p), o);
    return read_file(p, o);
}

// The expected-content JSON of a frame: what the independent readers must see in our files.
inline Value expectation(const Frame& f) {
    // "columns", "types" and "zones" run in parallel by column, while "data" is a list of rows.
    // expect_matches reads the same shape, so the two must change together.
    Value exp = Value::object();
    exp["columns"] = f.column_names();
    exp["types"] = Value::array();
    exp["zones"] = Value::array();
    for (const auto& e : f.entries()) {
        exp["types"].push_back(std::string(type_text(e.column.type())));
        exp["zones"].push_back(e.column.timezone());
    }
    exp["data"] = Value::array();
    for (size_t r = 0; r < f.num_rows(); ++r) {
        Value row = Value::array();
        for (const auto& e : f.entries()) {
            Value v = e.column.value(r);
            // JSON has no binary type, so the bytes go in as an object with the one key "hex", by
            // which expect_matches knows them.
            if (v.is_binary()) {
                const auto& b = v.get_binary();
                v = Value{{"hex", hex(std::string(b.begin(), b.end()))}};
            } else if (v.is_number_integer()) {
                // A reader that holds JSON numbers as doubles is exact only up to 2^53;
                // 9007199254740993 would become 9007199254740992. Larger magnitudes go in as text
                // under "int". Unsigned values are compared as unsigned, so a large one does not
                // turn negative.
                bool exact = v.is_number_unsigned() ? v.get<uint64_t>() <= (uint64_t(1) << 53)
                                                    : v.get<int64_t>() <= (int64_t(1) << 53) &&
                                                          v.get<int64_t>() >= -(int64_t(1) << 53);
                if (!exact) v = Value{{"int", v.dump()}};
            }
            row.push_back(std::move(v));
        }
        exp["data"].push_back(std::move(row));
    }
    auto md_json = [](const Metadata& md) {
        Value o = Value::object();
        // Values are written as hex because they may hold bytes that are not valid text. If a key
        // repeats, its last value stays.
        for (const auto& [k, v] : md) o[k] = hex(v);
        return o;
    };
    exp["metadata"] = md_json(f.metadata());
    exp["field_metadata"] = Value::object();
    for (const auto& e : f.entries())
        if (!e.metadata.empty()) exp["field_metadata"][e.name] = md_json(e.metadata);
    return exp;
}

// The ASSERT checks on names and row count come before the loops that index by them. A failed
// ASSERT returns from this helper only, so the calling test goes on.
inline void expect_matches(const Frame& f, const Value& exp, const std::string& what) {
    ASSERT_EQ(f.column_names(), exp["columns"].get<std::vector<std::string>>()) << what;
    for (size_t i = 0; i < f.num_columns(); ++i) {
        EXPECT_EQ(type_text(f.column(i).type()), exp["types"][i].get<std::string>())
            << what << " column " << i;
        EXPECT_EQ(f.column(i).timezone(), exp["zones"][i].get<std::string>()) << what << " column " << i;
    }
    ASSERT_EQ(f.num_rows(), exp["data"].size()) << what;
    for (size_t r = 0; r < f.num_rows(); ++r)
        for (size_t c = 0; c < f.num_columns(); ++c) {
            Value got = f.column(c).value(r);
            const Value& want = exp["data"][r][c];
            std::string where = what + " row " + std::to_string(r) + " column " + f.entries()[c].name;
            if (want.is_object() && want.contains("hex")) {
                ASSERT_TRUE(got.is_binary()) << where;
                const auto& b = got.get_binary();
                EXPECT_EQ(hex(std::string(b.begin(), b.end())), want["hex"].get<std::string>()) << where;
            } else if (want.is_object() && want.contains("int")) {
                // Compared as decimal text, the form in which expectation() stored the integers
                // beyond 2^53.
                ASSERT_TRUE(got.is_number_integer()) << where;
                EXPECT_EQ(got.dump(), want["int"].get<std::string>()) << where;
            } else {
                EXPECT_EQ(got, want) << where << ": " << got.dump() << " vs " << want.dump();
                // value() and is_null() are two ways to learn of a null, and they must agree.
                EXPECT_EQ(got.is_null(), f.column(c).is_null(r)) << where;
            }
        }
    // Equal sizes plus every wanted key found means that there are no extra entries. The order of
    // the entries is not compared.
    auto check_md = [&](const Metadata& md, const Value& want, const std::string& which) {
        EXPECT_EQ(md.size(), want.size()) << what << " " << which;
        for (const auto& [k, v] : want.items()) {
            const std::string* got = find_metadata(md, k);
            // Returns from the lambda before the null pointer would be read below.
            ASSERT_NE(got, nullptr) << what << " " << which << " lacks " << k;
            EXPECT_EQ(hex(*got), v.get<std::string>()) << what << " " << which << " " << k;
        }
    };
    check_md(f.metadata(), exp["metadata"], "schema metadata");
    for (const auto& e : f.entries())
        check_md(e.metadata,
                 exp["field_metadata"].contains(e.name) ? exp["field_metadata"][e.name] : Value::object(),
                 "metadata of " + e.name);
}

}  // namespace norvane::columnar::testkit
