// Data export and deals from outside systems against the scripted terminal: the BSON documents sent,
// the answers parsed, and the exported file read back and removed only when this export wrote it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "brovik/zotrader/zotrader_test_support.hpp"
#include "common/numtext_testing.hpp"
#include "platform/zoclient/bson_senders.hpp"

using namespace brovik::zotrader;
using namespace brovik::zotrader::testkit;
using zoclient::Slot;
using zoclient::sim::SentRequest;

namespace {

// Adds nothing to the scripted fixture except a suite name. In these tests `answered` runs a call,
// supplies the given reply for the named slot and records the request in `sent`.
class RequestExport : public ScriptedRequests {};

TEST_F(RequestExport, ExportSendsBsonDocumentsAndParsesTheAnswer) {
    SentRequest sent;
    Value got = answered(
        [&] {
            // Null and integer times are passed to check that they reach the document unchanged.
            return trader->export_data(acct, "/tmp/x.csv", "deal", nullptr, 20250102,
                                       Value{{"fields", "a,b"}});
        },
        Slot::ExportDataResp, R"({"success": true, "rows": 2})", sent);
    EXPECT_EQ(got, (Value{{"success", true}, {"rows", 2}}));
    EXPECT_EQ(sent.sender_name, "exportDataWithSeq");
    // Dumps are compared as text, so the order of the keys is checked along with their values.
    EXPECT_EQ(zoclient::bson_document(sent.request, "document").dump(), (Value{{"accountID", "A1"},
                                                                               {"accountType", 2},
                                                                               {"resultPath", "/tmp/x.csv"},
                                                                               {"dataType", "deal"},
                                                                               {"startTime", nullptr},
                                                                               {"endTime", 20250102}})
                                                                            .dump());
    // The caller's parameters travel in a second document and are not merged into the first.
    EXPECT_EQ(zoclient::bson_document(sent.request, "user_document"), (Value{{"fields", "a,b"}}));

    // Text that is no JSON reaches the caller as a parse error.
    EXPECT_ANY_THROW(answered([&] { return trader->export_data(acct, "/tmp/x.csv", "deal"); },
                              Slot::ExportDataResp, "not json", sent));

    got = answered(
        [&] {
            return trader->sync_transaction_from_external(
                "add", "deal", acct,
                Value::array(
                    {Value{{"m_strTradeID", "t1"}, {"m_nVolume", 100}}, Value{{"m_strTradeID", "t2"}}}));
        },
        Slot::SyncTransactionFromExternalResp, R"({"success": true})", sent);
    EXPECT_EQ(got, (Value{{"success", true}}));
    EXPECT_EQ(sent.sender_name, "syncTransactionFromExternalWithSeq");
    EXPECT_EQ(
        zoclient::bson_document(sent.request, "document").dump(),
        (Value{{"operation", "add"}, {"dataType", "deal"}, {"accountID", "A1"}, {"accountType", 2}}).dump());
    Value deals = sent.request.get("deals");
    ASSERT_EQ(deals.size(), 2u);
    // Each deal is its own binary value, and decoding it gives back the keys in the order the
    // caller wrote them.
    EXPECT_EQ(Value::from_bson(deals[0].get_binary()).dump(), R"({"m_strTradeID":"t1","m_nVolume":100})");
    EXPECT_EQ(Value::from_bson(deals[1].get_binary()).dump(), R"({"m_strTradeID":"t2"})");
}

// The reply carries an error, so query_data must return it as data and leave a file already at
// that path alone.
TEST_F(RequestExport, QueryDataPassesAnExportErrorThroughAndReadsNoFile) {
    fs::path file = dir / "keep.csv";
    std::ofstream(file) << "a,b\n1,2\n";
    SentRequest sent;
    Value got = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                         Slot::ExportDataResp, R"({"error": "导出失败"})", sent);
    EXPECT_EQ(got, (Value{{"error", "导出失败"}}));
    EXPECT_TRUE(fs::exists(file));
}

// Four cases in which the path does not hold a fresh regular file. Each must end in an exception
// and leave whatever is there in place.
TEST_F(RequestExport, QueryDataRemovesOnlyARegularFileThisExportWrote) {
    // The terminal claims success in each case, so the exceptions come from query_data's own
    // checks of the path.
    const std::string ok = R"({"success": true})";
    SentRequest sent;
    // A link in place of the result: neither read nor removed, nor is what it points at.
    fs::path target = dir / "precious.txt";
    std::ofstream(target) << "secret,data\n1,2\n";
    fs::path link = dir / "link.csv";
    fs::create_symlink(target, link);
    // The mark describes the link itself, which is not a regular file, so the call throws before
    // anything is opened.
    EXPECT_THROW(answered([&] { return trader->query_data(acct, link.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    // A file that was there before and that the export did not touch.
    fs::path stale = dir / "stale.csv";
    std::ofstream(stale) << "a\n1\n";
    // The marks before and after the export are equal, which means the export did not write this
    // file.
    EXPECT_THROW(answered([&] { return trader->query_data(acct, stale.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    EXPECT_TRUE(fs::exists(stale));
    // A folder.
    fs::path folder = dir / "folder.csv";
    fs::create_directory(folder);
    // A folder exists but is not a regular file, so it fails the same check as the link.
    EXPECT_THROW(answered([&] { return trader->query_data(acct, folder.string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
    EXPECT_TRUE(fs::is_directory(folder));
    // No file at all.
    EXPECT_THROW(answered([&] { return trader->query_data(acct, (dir / "none.csv").string(), "deal"); },
                          Slot::ExportDataResp, ok, sent),
                 std::runtime_error);
}

TEST_F(RequestExport, QueryDataReadsTheWrittenFileIntoATableAndRemovesIt) {
    fs::path file = dir / "out.csv";
    std::ofstream(file) << "old\n";  // rewritten by the export below
    // The hook runs when the request is sent and plays the terminal's part by writing the file, so
    // the file is there before the reply is handled.
    term->set_send_hook([&](const SentRequest& r) {
        // Other requests pass through the hook without touching the file.
        if (r.sender != zoclient::Sender::exportData) return;
        // Removing and recreating the file, with longer content too, gives it a mark that differs
        // from the one taken before the export.
        fs::remove(file);
        // The content covers the reader's special cases at once: a byte order mark, \r\n breaks, a
        // comma inside quotes, doubled quotes, and empty cells in the middle and at the end of a
        // line.
        std::ofstream(file) << "\xEF\xBB\xBF"
                               "code,name,volume,price,note\r\n"
                            << "000001.SZ,\"平安,银行\",100,10.5,\"say \"\"hi\"\"\"\r\n"
                            << "600000.SH,浦发,0,,\r\n";
    });
    SentRequest sent;
    Value table = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                           Slot::ExportDataResp, R"({"success": true})", sent);
    // "code" appears without the byte order mark, the 0 volume is a number, and the two empty
    // cells are null.
    EXPECT_EQ(table.dump(),
              R"({"columns":["code","name","volume","price","note"],"data":[)"
              R"(["000001.SZ","平安,银行",100,10.5,"say \"hi\""],["600000.SH","浦发",0,null,null]]})");
    EXPECT_FALSE(fs::exists(file));
}

// Qt sets the process locale from the environment: amounts and exported cells must not depend on it.
TEST_F(RequestExport, AmountsAndExportedCellsReadTheSameUnderACommaDecimalLocale) {
    // Switches to a locale with a decimal comma for the length of this test; where none can be set
    // up, the test is skipped.
    norvane::testkit::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << comma.why_not();
    SentRequest sent;
    // The amount is given as text with blanks around it and must arrive as the number 1.5.
    answered([&] { return trader->bank_transfer_out(acct, "1001", "6222", " 1.5 "); }, Slot::BankTransferResp,
             Value{{"success", true}, {"error_msg", ""}}, sent);
    EXPECT_EQ(sent.request.get("balance"), 1.5);
    // Called without `answered`, since the bad amount has to be refused before a reply is needed.
    // A comma is not accepted as the decimal sign even under this locale.
    EXPECT_THROW(trader->bank_transfer_in(acct, "1001", "6222", "1,5"), std::invalid_argument);

    fs::path file = dir / "comma.csv";
    // No file exists before this export, so its appearance alone marks it as written.
    term->set_send_hook([&](const SentRequest& r) {
        if (r.sender != zoclient::Sender::exportData) return;
        std::ofstream(file) << "price,volume\n1.5,100\n-2.25e1,7\n";
    });
    Value table = answered([&] { return trader->query_data(acct, file.string(), "deal"); },
                           Slot::ExportDataResp, R"({"success": true})", sent);
    // The cell -2.25e1 fails the integer pattern, matches the real one and becomes -22.5; 100 and
    // 7 stay integers.
    EXPECT_EQ(table.dump(), R"({"columns":["price","volume"],"data":[[1.5,100],[-22.5,7]]})");
}

}  // namespace
