// BM_FieldTable/<fields>: get_field_list on a fresh cache, so the whole table is read and its names built,
// for a metaInfo.json whose one metaid has that many fields. The goal: time linear in the fields (the
// 200,000 case at most about four times the 50,000 one).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "brovik/zodata_core/field_list.hpp"
#include "brovik/zodata_core/kit_folder.hpp"
#include "testing/terminal_folders.hpp"

namespace {

using norvane::Value;

void BM_FieldTable(benchmark::State& state) {
    const auto fields = static_cast<int>(state.range(0));
    norvane::testkit::KitFolder kit;
    Value names = Value::object();
    auto& entries = names.get_ref<Value::object_t&>();
    for (int i = 0; i < fields; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "f%06d", i);
        entries.emplace_back(key, Value{{"desc", std::string("字段") + key}});  // appended: keys distinct
    }
    kit.write_meta_info(Value{{"3001", Value{{"fields", std::move(names)}}}});
    brovik::zodatacenter::testing::set_kit_folder(kit.path());
    for (auto _ : state) {
        brovik::zodata::testing::reset_field_list();
        Value v = brovik::zodata::get_field_list(3001);
        if (v.size() != static_cast<std::size_t>(fields) + 2) state.SkipWithError("wrong table");
        benchmark::DoNotOptimize(v);
    }
    brovik::zodatacenter::testing::set_kit_folder(std::nullopt);
    state.counters["fields"] = fields;
}

}  // namespace

BENCHMARK(BM_FieldTable)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
