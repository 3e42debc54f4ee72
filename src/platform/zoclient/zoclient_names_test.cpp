// The trading library stand-in's names: senders, slots and folder paths in GB18030.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/zoclient/zoclient.hpp"

using namespace zoclient;
using namespace std::chrono_literals;

namespace {

// Checks that the sender and slot name tables are complete and free of duplicates, and that folder
// paths survive a trip through GB18030. Each index below the count is cast to its enum and its
// name put in a set, so two values sharing a name would leave fewer than 37 or 40 entries.
TEST(ZoclientNames, SendersAndSlotsAreNamedAsTheLibrary) {
    std::set<std::string_view> senders, slots;
    for (int i = 0; i < kSenderCount; ++i) senders.insert(sender_name(static_cast<Sender>(i)));
    for (int i = 0; i < kSlotCount; ++i) slots.insert(slot_name(static_cast<Slot>(i)));
    EXPECT_EQ(senders.size(), 37u);
    EXPECT_EQ(slots.size(), 40u);
    EXPECT_EQ(sender_name(Sender::orderStock), "orderStockWithSeq");
    EXPECT_EQ(sender_name(Sender::queryIPOData), "queryIPODataWithSeq");
    EXPECT_EQ(sender_name(Sender::ctpInternalTransfer), "ctpInternalTransferWithSeq");
    EXPECT_EQ(slot_name(Slot::OrderStockResp), "bindOnOrderStockRespCallback");
    EXPECT_EQ(slot_name(Slot::QueryStockAsset), "bindOnQueryStockAssetCallback");
    EXPECT_EQ(slot_kind(Slot::Disconnected), SlotKind::Event);
    EXPECT_EQ(slot_kind(Slot::StockOrder), SlotKind::Record);
    EXPECT_EQ(slot_kind(Slot::BankTransferResp), SlotKind::SeqReply);
}

TEST(ZoclientPath, Gb18030RoundTripAndBadInput) {
    std::string path = "C:/国金证券QMT交易端/userdata_mini";
    std::string bytes = utf8_to_gb18030(path);
    EXPECT_NE(bytes, path);
    // ASCII characters have the same bytes in UTF-8 and GB18030, so the prefix stays as it was
    // while the Chinese part changes.
    EXPECT_EQ(bytes.substr(0, 3), "C:/");
    EXPECT_EQ(gb18030_to_utf8(bytes), path);
    // Neither byte can occur in UTF-8; bad input must throw, not yield a wrong path.
    EXPECT_THROW(utf8_to_gb18030("\xff\xfe"), std::invalid_argument);
}

}  // namespace
