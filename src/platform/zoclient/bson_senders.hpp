#pragma once
// The library's two BSON senders take encoded documents instead of a request record. The
// stand-in carries them in a record of the pseudo class "BsonDocuments": "document" holds the
// fixed document, "user_document" the export's user parameters, "deals" one document per deal
// (all as binary BSON).

#include <cstdint>
#include <vector>

#include "common/bson.hpp"
#include "platform/zoclient/zoclient.hpp"

namespace zoclient {

using Bson = std::vector<std::uint8_t>;

inline constexpr const char* kBsonRecordClass = "BsonDocuments";

inline Request bson_export_record(Bson fixed, Bson user) {
    Request req(kBsonRecordClass);
    req.set("document", Value::binary(std::move(fixed))).set("user_document", Value::binary(std::move(user)));
    return req;
}

inline Request bson_external_record(Bson fixed, const std::vector<Bson>& deals) {
    Request req(kBsonRecordClass);
    Value list = Value::array();
    for (const Bson& d : deals) list.push_back(Value::binary(d));
    req.set("document", Value::binary(std::move(fixed))).set("deals", std::move(list));
    return req;
}

// exportDataWithSeq(seq, fixed document, user document)
inline void export_data_with_seq(BrovikAsyncClient& client, Seq seq, Bson fixed, Bson user) {
    client.exportDataWithSeq(seq, bson_export_record(std::move(fixed), std::move(user)));
}

// syncTransactionFromExternalWithSeq(seq, fixed document, deal documents)
inline void sync_transaction_from_external_with_seq(BrovikAsyncClient& client, Seq seq, Bson fixed,
                                                    const std::vector<Bson>& deals) {
    client.syncTransactionFromExternalWithSeq(seq, bson_external_record(std::move(fixed), deals));
}

// The decoded documents of such a record (an empty object / list where a part is missing).
inline Value bson_document(const Request& req, const char* field) {
    Value v = req.get(field);
    if (!v.is_binary()) return Value::object();
    return norvane::parse_bson(v.get_binary());
}

}  // namespace zoclient
