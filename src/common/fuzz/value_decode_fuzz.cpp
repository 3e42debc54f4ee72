// The readers of outside documents into values: BSON, CBOR and JSON (the first byte chooses). Each
// ends in a value or a refusal, agrees with the library's own reader wherever that one can read the
// input safely, and writes back what it read.
#include <cstdlib>
#include <string_view>

#include "common/bson.hpp"
#include "common/value.hpp"

using norvane::Value;

namespace {
// Equal values, NaN included (a NaN is not equal to itself): their encodings are compared.
bool same(const Value& a, const Value& b) { return Value::to_cbor(a) == Value::to_cbor(b); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::uint8_t* body = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 3) {
        case 0: {
            Value v = norvane::decode_bson({body, n});
            if (v.is_discarded()) return 0;
            // Read without error, so no deeper than the limit: the library's reader is safe here.
            Value library = Value::from_bson(body, body + n, true, false);
            if (library.is_discarded() || !same(library, v)) std::abort();
            if (!same(norvane::decode_bson(Value::to_bson(v)), v)) std::abort();
            // Binary members read as documents where they are ones: never a refusal the plain read
            // did not make.
            if (norvane::decode_bson_nested({body, n}).is_discarded()) std::abort();
            return 0;
        }
        case 1: {
            Value v = norvane::decode_cbor(body, body + n);
            if (v.is_discarded()) return 0;
            Value library = Value::from_cbor(body, body + n, true, false);
            if (library.is_discarded() || !same(library, v)) std::abort();
            const auto back = Value::to_cbor(v);
            if (!same(norvane::decode_cbor(back.data(), back.data() + back.size()), v)) std::abort();
            return 0;
        }
        default: {
            const std::string_view text(reinterpret_cast<const char*>(body), n);
            Value v;
            try {
                v = norvane::parse_json(text);
            } catch (const std::exception&) {
                return 0;
            }
            // NaN, infinities and numbers beyond the double range are this reader's own.
            if (text.find_first_of("NIeE") == std::string_view::npos && text.size() < 300) {
                Value library;
                try {
                    library = Value::parse(text);
                } catch (const std::exception&) {
                    std::abort();  // ours read it, so the library's must
                }
                if (!same(library, v)) std::abort();
            }
            (void)norvane::json_text(v);
            return 0;
        }
    }
}
