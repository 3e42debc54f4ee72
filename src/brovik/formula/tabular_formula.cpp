// Batch formula results as the tabular documents the table readers take: a head with the field
// descriptors, then one record per code and time.
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "brovik/formula/formula.hpp"
#include "brovik/formula_batch/formula_batch.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {

namespace {

struct Field {
    std::string key;
    std::string output;
    std::optional<std::string> type;  // from the first value seen
};

struct Table {
    std::vector<std::size_t> fields;  // into the field list, in field order
};

const Value kEmpty = Value::object();
const std::string kCodeKey = "0";
const std::string kTimeKey = "1";
const Value kEmptyList = Value::array();

Value decode(const Bson& doc) {
    return zoutil::decode_document(std::span<const std::uint8_t>(doc.data(), doc.size()));
}

const char* type_of(const Value& v) {
    if (v.is_boolean() || v.is_number_integer()) return "int";
    if (v.is_string()) return "string";
    if (v.is_number_float()) return "double";
    return nullptr;
}

Value descriptor(const std::string& key, const std::string& name, const std::string& model,
                 const std::optional<std::string>& type) {
    Value d = Value::object();
    d["key"] = key;
    d["fieldNameCn"] = name;
    d["modelName"] = model;
    if (type) d["type"] = *type;
    d["unit"] = "";
    return d;
}

// One record written straight as a BSON document, byte for byte as the value codec writes it (the
// records are many and small; building a mapping for each costs more than the encoding). Values that
// are not plain scalars make put() refuse, and the caller takes the mapping road for that record.
class RecordWriter {
  public:
    void begin() {
        _buf.clear();
        _buf.resize(4);
    }
    bool put(const std::string& key, const Value& v) {
        switch (v.type()) {
            case Value::value_t::string: {
                const auto& t = v.get_ref<const std::string&>();
                head(0x02, key);
                int32(static_cast<std::int32_t>(t.size() + 1));
                _buf.insert(_buf.end(), t.begin(), t.end());
                _buf.push_back(0);
                return true;
            }
            case Value::value_t::number_integer:
                integer(key, v.get<std::int64_t>());
                return true;
            case Value::value_t::number_unsigned: {
                const auto u = v.get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
                integer(key, static_cast<std::int64_t>(u));
                return true;
            }
            case Value::value_t::number_float: {
                head(0x01, key);
                const double d = v.get<double>();
                std::uint8_t bytes[8];
                std::memcpy(bytes, &d, 8);
                _buf.insert(_buf.end(), bytes, bytes + 8);
                return true;
            }
            case Value::value_t::boolean:
                head(0x08, key);
                _buf.push_back(v.get<bool>() ? 1 : 0);
                return true;
            case Value::value_t::null:
                head(0x0A, key);
                return true;
            default:
                return false;
        }
    }
    Bson finish() {
        _buf.push_back(0);
        const auto n = static_cast<std::uint32_t>(_buf.size());
        for (int i = 0; i < 4; ++i)
            _buf[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        return Bson(_buf.begin(), _buf.end());
    }

  private:
    void head(std::uint8_t type, const std::string& key) {
        _buf.push_back(type);
        _buf.insert(_buf.end(), key.begin(), key.end());
        _buf.push_back(0);
    }
    void int32(std::int32_t v) {
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) _buf.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    void integer(const std::string& key, std::int64_t v) {
        if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
            head(0x10, key);
            int32(static_cast<std::int32_t>(v));
            return;
        }
        head(0x12, key);
        const auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) _buf.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }

    std::vector<std::uint8_t> _buf;
};

}  // namespace

std::vector<Bson> get_tabular_formula(const std::vector<std::string>& codes,
                                      const std::vector<std::string>& fields, const std::string& period,
                                      const Value& start_time, const Value& end_time, std::int64_t count,
                                      const std::string& dividend_type) {
    // Fields "table.output[.more]": the table names the formula, numbering runs on across formulas.
    std::vector<std::string> formulas;
    std::map<std::string, Table> tables;
    std::vector<Field> all;
    for (const auto& f : fields) {
        const auto dot = f.find('.');
        if (dot == std::string::npos || dot == 0) continue;
        const auto second = f.find('.', dot + 1);
        std::string output =
            f.substr(dot + 1, second == std::string::npos ? std::string::npos : second - dot - 1);
        if (output.empty()) continue;
        const std::string formula = f.substr(0, dot);
        auto [it, fresh] = tables.try_emplace(formula);
        if (fresh) formulas.push_back(formula);
        it->second.fields.push_back(all.size());
        all.push_back(Field{std::to_string(all.size() + 2), std::move(output), std::nullopt});
    }

    Value batch =
        plexotools::call_formula_batch(formulas, codes, period, start_time, end_time, count, dividend_type);

    std::vector<Bson> out(1);  // the head goes first, once the types are known
    std::vector<const Value*> lists;
    RecordWriter writer;
    if (batch.is_array()) {
        for (const auto& item : batch) {
            const Value& stock = norvane::member_or(item, "stock", kEmpty);
            const Value& formula = norvane::member_or(item, "formula", kEmpty);
            const Value& result = norvane::member_or(item, "result", kEmpty);
            const Value& times = norvane::member_or(result, "timelist", kEmptyList);
            const Value& outputs = norvane::member_or(result, "outputs", kEmpty);
            const Table* table = nullptr;
            if (formula.is_string())
                if (auto t = tables.find(formula.get_ref<const std::string&>()); t != tables.end())
                    table = &t->second;
            // The output list of each field of this formula (null when the item has no such output).
            lists.clear();
            if (table)
                for (std::size_t i : table->fields) {
                    const Value* l = norvane::find_key(outputs, all[i].output);
                    lists.push_back(l && l->is_array() ? l : nullptr);
                }
            const Value code = stock.is_string() ? stock : Value("");
            if (!times.is_array()) continue;
            for (std::size_t i = 0; i < times.size(); ++i) {
                // A fresh record per time: a short output list leaves its key out, never a stale value.
                writer.begin();
                bool plain = writer.put(kCodeKey, code) && writer.put(kTimeKey, times[i]);
                Value record;  // the mapping road, only for a record with a value that is not a scalar
                if (!plain) record = Value{{kCodeKey, code}, {kTimeKey, times[i]}};
                if (table)
                    for (std::size_t k = 0; k < table->fields.size(); ++k) {
                        const Value* l = lists[k];
                        if (!l || i >= l->size()) continue;
                        Field& field = all[table->fields[k]];
                        const Value& v = (*l)[i];
                        if (plain && !writer.put(field.key, v)) {
                            plain = false;
                            record = decode(writer.finish());
                        }
                        if (!plain) record[field.key] = v;
                        if (!field.type)
                            if (const char* t = type_of(v)) field.type = t;
                    }
                out.push_back(plain ? writer.finish() : zoutil::encode_document(record));
            }
        }
    }

    Value descriptors = Value::array();
    for (const auto& formula : formulas) {
        descriptors.push_back(descriptor("0", "股票代码", "stock", std::string("string")));
        descriptors.push_back(descriptor("1", "时间戳", "timetag", std::string("int")));
        for (std::size_t i : tables[formula].fields)
            descriptors.push_back(descriptor(all[i].key, all[i].output, all[i].output, all[i].type));
    }
    out[0] = zoutil::encode_document(
        Value{{"modelName", ""}, {"tableNameCn", ""}, {"fields", std::move(descriptors)}});
    return out;
}

}  // namespace brovik::zodata
