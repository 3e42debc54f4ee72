// BM_Decode/<format>/<shape>: one document of 200,000 members decoded into a value, for each format
// the system reads from outside (relay JSON, CBOR frames, BSON records, YAML settings). "object" has keys
// k000000.., each with an integer; "array" holds elements of the same encoded size instead. The array is the
// floor: every element parsed and stored, no key to find. The goal: an object at most twice its array.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bson.hpp"
#include "common/value.hpp"
#include "common/yaml.hpp"

namespace {

using norvane::Value;

constexpr int kMembers = 200000;

enum Format { Json, Cbor, Bson, Yaml };
enum Shape { Object, Array };

std::string key(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%06d", i);
    return buf;
}

// The array's element i is a text as long, encoded, as the object's member i (key and integer), so both
// documents carry the same bytes.
Value document(Format format, Shape shape) {
    Value v = shape == Object ? Value::object() : Value::array();
    for (int i = 0; i < kMembers; ++i) {
        const std::string number = std::to_string(i);
        if (shape == Object) {
            v.get_ref<Value::object_t&>().emplace_back(key(i), i);  // appended: the keys are distinct
        } else if (format == Json || format == Yaml) {
            v.push_back(key(i) + "=" + number);  // "k000123":123 against "k000123=123"
        } else if (format == Cbor) {
            const std::size_t int_bytes = i < 24 ? 1 : i < 256 ? 2 : i < 65536 ? 3 : 5;
            v.push_back(key(i) + std::string(int_bytes, '='));
        } else {
            // A member is type, key, integer: 13 bytes; an element is type, index name, text.
            v.push_back(std::string(6 - std::min<std::size_t>(number.size(), 6), '='));
        }
    }
    return v;
}

std::vector<std::uint8_t> encoded(Format format, Shape shape) {
    Value v = document(format, shape);
    if (format == Json) {
        std::string text = v.dump();
        return {text.begin(), text.end()};
    }
    if (format == Cbor) return Value::to_cbor(v);
    if (format == Yaml) {
        const std::string text = norvane::yaml::dump(v);  // "k000123: 123" against "- k000123=123"
        return {text.begin(), text.end()};
    }
    return Value::to_bson(shape == Object ? v : Value{{"a", v}});  // a BSON document is a mapping
}

void BM_Decode(benchmark::State& state) {
    const auto format = static_cast<Format>(state.range(0));
    const auto shape = static_cast<Shape>(state.range(1));
    const std::vector<std::uint8_t> bytes = encoded(format, shape);
    for (auto _ : state) {
        Value v;
        if (format == Json)
            v = norvane::parse_json({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        else if (format == Yaml)
            v = norvane::yaml::load({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        else if (format == Cbor)
            v = norvane::decode_cbor(bytes.data(), bytes.data() + bytes.size());
        else
            v = norvane::decode_bson(bytes);
        if (v.is_discarded()) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["document_bytes"] = static_cast<double>(bytes.size());
}

}  // namespace

BENCHMARK(BM_Decode)
    ->ArgNames({"format", "shape"})
    ->ArgsProduct({{Json, Cbor, Bson, Yaml}, {Object, Array}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
