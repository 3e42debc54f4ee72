/*
 * Loads the simulated service's JSON document and refuses a malformed one before it is used.
 * read_fixture_file parses the text and hands it to check_fixture, which matches each top-level
 * key against one table of names and shapes and then looks deeper into a few sections. The
 * accessors use the same lookup as the checks, so a missing section reads as an empty mapping in
 * both.
 */
#include "platform/datacenter_sim/fixture.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace datacenter {

namespace {

struct Section {
    const char* name;
    bool is_list;
};
constexpr Section kSections[] = {
    {"folders", false},   {"service", false},         {"init", false},          {"instruments", false},
    {"bars", false},      {"ticks", false},           {"generator", false},     {"sectors", false},
    {"calendars", false}, {"tables", true},           {"divid_factors", false}, {"period_list", true},
    {"refdata", false},   {"calendar_service", false}};

// Returns a reference into the fixture itself, so the result must not outlive that document. The
// fallback, for a missing section or a fixture that is no mapping, is one static object shared by
// all callers.
const Value& section(const Value& fixture, const char* name) {
    static const Value empty = Value::object();
    if (fixture.is_object())
        if (auto it = fixture.find(name); it != fixture.end()) return *it;
    return empty;
}

void require(bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("fixture: " + what);
}

}  // namespace

void check_fixture(const Value& fixture) {
    // A null fixture counts as one without sections.
    if (fixture.is_null()) return;
    require(fixture.is_object(), "the document must be a mapping");
    for (auto it = fixture.begin(); it != fixture.end(); ++it) {
        const Section* known = nullptr;
        for (const auto& s : kSections)
            if (it.key() == s.name) known = &s;
        require(known != nullptr, "unknown section \"" + it.key() + "\"");
        // Settles the shape of each section present, so the checks below can search or iterate a
        // section without testing its type again.
        require(known->is_list ? it.value().is_array() : it.value().is_object(),
                "section \"" + it.key() + "\" must be a " + (known->is_list ? "list" : "mapping"));
    }
    const Value& folders = section(fixture, "folders");
    for (const char* key : {"data_dir", "app_dir"})
        require(!folders.contains(key) || folders[key].is_string(),
                std::string("folders.") + key + " must be a text");
    const Value& init = section(fixture, "init");
    require(!init.contains("status") || init["status"].is_array(), "init.status must be a list");
    for (const char* key : {"auth_markets", "init_results", "server_list_status"})
        require(!init.contains(key) || init[key].is_object(),
                std::string("init.") + key + " must be a mapping");
    // Bars are made on demand, all of a code at once: a count or time a fixture cannot mean would
    // take the service down at its first request rather than here.
    const Value& gen = section(fixture, "generator");
    // A missing key passes. A value that is not an integer leaves d at 0 and is refused through
    // `whole`: a count of 2.5 fails although it lies between the limits. Both limits are
    // inclusive, so a count of 0 or 1000000 is accepted.
    auto integer_in = [&](const char* key, double lo, double hi, const char* what) {
        const Value* v = norvane::find_key(gen, key);
        if (!v) return;
        const bool whole = v->is_number_integer();
        const double d = whole ? v->get<double>() : 0.0;
        require(whole && d >= lo && d <= hi,
                std::string("generator.") + key + " must be " + what + ", not " + norvane::repr_text(*v));
    };
    integer_in("count", 0, static_cast<double>(kMaxGeneratedRows), "an integer from 0 to 1000000");
    integer_in("start", 0, 1e14, "a time tag in milliseconds from 0 to 100000000000000");
    integer_in("seed", -1e20, 1e20, "an integer");
    if (const Value* v = norvane::find_key(gen, "base_price"))
        require(v->is_number() && std::isfinite(v->get<double>()),
                "generator.base_price must be a finite number, not " + norvane::repr_text(*v));
    const Value& sectors = section(fixture, "sectors");
    for (auto it = sectors.begin(); it != sectors.end(); ++it)
        require(it.value().is_array(), "sector \"" + it.key() + "\" must list its members");
}

Value read_fixture_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("fixture: cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    Value v = norvane::parse_json(text.str());
    // Checked before it is returned, so the caller gets either a document that passed or an
    // exception.
    check_fixture(v);
    return v;
}

const Value& fixture_folders(const Value& fixture) { return section(fixture, "folders"); }
const Value& fixture_service(const Value& fixture) { return section(fixture, "service"); }
const Value& fixture_init(const Value& fixture) { return section(fixture, "init"); }

}  // namespace datacenter
