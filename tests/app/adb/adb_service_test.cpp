#include "app/adb/adb_service.hpp"

#include "tests/support/portable/adb_settings.hpp"
#include "tests/support/portable/run.hpp"
#include "tests/support/portable/scripted_server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using app::adb::AdbService;
using app::adb::Bytes;
using app::adb::Device;
using app::adb::Socket;
using boost::asio::awaitable;
using test::Peer;
using test::RunTask;
using test::ScriptedServer;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The error text of a failed result, or "ok".
template <class T>
std::string Outcome(const app::util::Result<T>& result) {
    return result ? "ok" : result.error().Message;
}

// Opens a connection to the fixture and hands it to the scenario.
template <class Scenario>
void WithConnection(unsigned short port, Scenario scenario) {
    AdbService adb(test::AdbSettingsFor(port));
    auto body = [&]() -> awaitable<void> {
        auto socket = co_await adb.OpenTransport();
        EXPECT_TRUE(socket) << Outcome(socket);
        if (socket) co_await scenario(*socket);
    };
    RunTask(body());
}

TEST(AdbFraming, RequestsAreFramedWithFourLowerCaseHexDigits) {
    const std::string longest(65535, 'x');
    struct Case {
        std::string request;
        std::string framed;
    } cases[] = {
        {"host:devices", "000chost:devices"},
        {"", "0000"},
        {std::string(171, 'a'), "00ab" + std::string(171, 'a')},
        {longest, "ffff" + longest},
    };
    for (const Case& c : cases) {
        std::string received;
        ScriptedServer server({[&](Peer& peer) {
            received = peer.Read(c.framed.size());
            peer.Write("OKAY");
        }});
        WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
            auto sent = co_await AdbService::SendCommand(socket, c.request);
            EXPECT_TRUE(sent) << Outcome(sent);
        });
        server.Join();
        EXPECT_EQ(received, c.framed) << "request of " << c.request.size() << " bytes";
    }
}

TEST(AdbFraming, RequestTooLongForTheLengthFieldIsRefusedBeforeSending) {
    std::string received;
    ScriptedServer server({[&](Peer& peer) { received = peer.ReadUntilClosed(); }});
    WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
        auto sent = co_await AdbService::SendCommand(socket, std::string(65536, 'x'));
        EXPECT_EQ(Outcome(sent), "ADB request of 65536 bytes is longer than 65535");
    });
    server.Join();
    EXPECT_EQ(received, "");
}

TEST(AdbFraming, StatusOtherThanOkayIsRefusalAndLeavesTheRestUnread) {
    for (const std::string& status : std::vector<std::string>{"okay", "FAIL", "OKA ", "Okay", std::string(4, '\0')}) {
        ScriptedServer server({[&](Peer& peer) {
            peer.Read(8);
            peer.Write(status + "0004nope");
            peer.ClosedByClient();
        }});
        WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
            auto sent = co_await AdbService::SendCommand(socket, "host:xx");
            EXPECT_EQ(Outcome(sent), "not receive okay");
            // The refusal's text is still in the connection, not consumed.
            auto rest = co_await AdbService::ReceiveChunk(socket, 8);
            EXPECT_EQ(Text(*rest), "0004nope");
        });
    }
}

TEST(AdbFraming, ConnectionEndingEarlyGivesEof) {
    struct Case {
        std::string sent;
        bool message;  // read a length-prefixed reply after OKAY
    } cases[] = {{"", false}, {"OK", false}, {"OKAY", true}, {"OKAY00", true}, {"OKAY0005abc", true}};
    for (const Case& c : cases) {
        ScriptedServer server({[&](Peer& peer) {
            peer.Write(c.sent);
            peer.Close();
        }});
        WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
            auto okay = co_await AdbService::ReceiveOkay(socket);
            if (!c.message) {
                EXPECT_EQ(Outcome(okay), "EOF") << c.sent;
                co_return;
            }
            EXPECT_TRUE(okay);
            auto message = co_await AdbService::ReceiveMessage(socket);
            EXPECT_EQ(Outcome(message), "EOF") << c.sent;
        });
    }
}

TEST(AdbFraming, ReplyLengthIsHexInEitherCaseAndNothingPastTheFrameIsRead) {
    struct Case {
        std::string length;
        size_t size;
    } cases[] = {{"0000", 0}, {"00A0", 160}, {"00a0", 160}, {"FfFf", 65535}, {"0001", 1}};
    for (const Case& c : cases) {
        const std::string payload(c.size, 'p');
        ScriptedServer server({[&](Peer& peer) {
            // Split into small segments, with a trailing byte that belongs to no frame.
            peer.WriteSplit(c.length + payload + "Z", 3 + c.size / 4);
            peer.ClosedByClient();
        }});
        WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
            auto message = co_await AdbService::ReceiveMessage(socket);
            EXPECT_TRUE(message) << Outcome(message);
            if (message) {
                EXPECT_EQ(*message, payload) << c.length;
            }
            auto next = co_await AdbService::ReceiveChunk(socket, 1);
            EXPECT_EQ(Text(*next), "Z") << c.length;
        });
    }
}

TEST(AdbFraming, BadLengthFieldIsAnErrorAndThePayloadStaysUnread) {
    for (std::string length : {"zzzz", "-001", "+0a1", " 0a1", "0x1f", "00g0"}) {
        ScriptedServer server({[&](Peer& peer) {
            peer.Write(length + "abcd");
            peer.ClosedByClient();
        }});
        WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
            auto message = co_await AdbService::ReceiveMessage(socket);
            EXPECT_FALSE(message) << length;
            if (!message) {
                EXPECT_NE(message.error().Message.find("length"), std::string::npos);
            }
            auto rest = co_await AdbService::ReceiveChunk(socket, 4);
            EXPECT_EQ(Text(*rest), "abcd");
        });
    }
}

TEST(AdbFraming, ReceiveDataTakesAtMost4096BytesPerRead) {
    std::string sent(10000, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    ScriptedServer server({[&](Peer& peer) {
        peer.Write(sent);
        peer.Close();
    }});
    WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
        std::string received;
        for (;;) {
            auto data = co_await AdbService::ReceiveData(socket);
            if (!data) {
                EXPECT_EQ(data.error().Message, "EOF");
                break;
            }
            EXPECT_GE(data->size(), 1u);
            EXPECT_LE(data->size(), 4096u);
            received += std::string(data->bytes().begin(), data->bytes().end());
        }
        EXPECT_EQ(received, sent);
        auto nothing = co_await AdbService::ReceiveChunk(socket, 0);
        EXPECT_TRUE(nothing && nothing->empty());
    });
}

TEST(AdbFraming, SendMessageWritesEveryByteAndAnEmptyMessageNothing) {
    const std::string big(3 * 1024 * 1024, 'b');
    std::string received;
    ScriptedServer server({[&](Peer& peer) { received = peer.ReadUntilClosed(std::chrono::seconds(20)); }});
    WithConnection(server.port(), [&](Socket& socket) -> awaitable<void> {
        auto empty = co_await AdbService::SendMessage(socket, std::string_view());
        EXPECT_TRUE(empty);
        auto sent = co_await AdbService::SendMessage(socket, big);
        EXPECT_TRUE(sent);
        socket.close();
    });
    server.Join();
    EXPECT_EQ(received.size(), big.size());
}

TEST(AdbConnect, AddressJoinsHostAndPortWithBracketsForIpv6) {
    struct Case {
        std::string host, port, address;
    } cases[] = {
        {"127.0.0.1", "5037", "127.0.0.1:5037"}, {"::1", "5037", "[::1]:5037"},
        {"localhost", "5037", "localhost:5037"}, {"[::1]", "5037", "[[::1]]:5037"},
        {"", "5037", ":5037"},                   {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"},
    };
    for (const Case& c : cases) EXPECT_EQ(app::adb::JoinHostPort(c.host, c.port), c.address);
}

TEST(AdbConnect, ConnectErrorNamesTheAddress) {
    const unsigned short port = test::FreePort();
    for (std::string host : {"127.0.0.1", "[::1]"}) {
        AdbService adb(test::AdbSettingsFor(port, host));
        auto socket = RunTask(adb.OpenTransport());
        ASSERT_FALSE(socket) << host;
        EXPECT_NE(socket.error().Message.find(app::adb::JoinHostPort(host, std::to_string(port))), std::string::npos)
            << socket.error().Message;
        // A request written straight behind the connect learns of the refusal
        // from its write, and says the same.
        auto with_request = RunTask(adb.OpenTransport("000chost:devices"));
        ASSERT_FALSE(with_request) << host;
        EXPECT_EQ(with_request.error().Message, socket.error().Message);
    }
}

TEST(AdbConnect, FirstBytesArriveWholeBehindTheConnect) {
    for (std::string host : {"127.0.0.1", "localhost"}) {
        std::string received;
        ScriptedServer server({[&](Peer& peer) { received = peer.Read(16); }});
        AdbService adb(test::AdbSettingsFor(server.port(), host));
        // The socket goes with the coroutine, before the I/O context it belongs to.
        auto body = [&]() -> awaitable<void> {
            auto socket = co_await adb.OpenTransport("000chost:devices");
            EXPECT_TRUE(socket) << host << ": " << Outcome(socket);
        };
        RunTask(body());
        server.Join();
        EXPECT_EQ(received, "000chost:devices") << host;
    }
}

TEST(AdbConnect, EmptyAndNamedHostsReachTheLocalMachine) {
    for (std::string host : {"", "localhost"}) {
        ScriptedServer server({[](Peer& peer) { peer.Write("x"); }});
        AdbService adb(test::AdbSettingsFor(server.port(), host));
        auto body = [&]() -> awaitable<void> {
            auto socket = co_await adb.OpenTransport();
            EXPECT_TRUE(socket) << host << ": " << Outcome(socket);
            if (!socket) co_return;
            EXPECT_EQ(Text(*co_await AdbService::ReceiveChunk(*socket, 1)), "x");
        };
        RunTask(body());
    }
}

TEST(AdbHostServices, DeviceListIsRequestedParsedAndTheConnectionClosed) {
    bool closed = false;
    std::string request;
    const std::string list = "R5CT30ABCDE\tdevice\nemulator-5554\toffline\n";
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(list.size()));
    ScriptedServer server({[&](Peer& peer) {
        request = peer.Read(16);
        peer.Write("OKAY" + std::string(length) + list);
        closed = peer.ClosedByClient();
    }});
    AdbService adb(test::AdbSettingsFor(server.port()));
    auto devices = RunTask(adb.GetAllDevice());
    server.Join();
    EXPECT_EQ(request, "000chost:devices");
    ASSERT_TRUE(devices) << Outcome(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].Id, "R5CT30ABCDE");
    EXPECT_EQ((*devices)[1].Type, "offline");
    EXPECT_TRUE(closed);
}

TEST(AdbHostServices, DeviceListReplyInAnyCuttingOrCutShort) {
    const std::string whole = "OKAY000aR5\tdevice\n";
    struct Case {
        std::string reply;
        size_t piece;  // written in pieces of this size, each its own segment
        std::string outcome;
    } cases[] = {
        {whole, whole.size(), "R5 device"},
        {whole, 1, "R5 device"},
        {whole, 4, "R5 device"},
        {whole + "more", whole.size(), "R5 device"},  // nothing past the list counts
        {"OKAY0000", 8, ""},
        {"FAIL0004nope", 12, "not receive okay"},
        {"OKAYzz0b", 8, "invalid ADB reply length \"zz0b\""},
        {"", 1, "EOF"},
        {"OK", 1, "EOF"},
        {"OKAY00", 3, "EOF"},
        {"OKAY000aR5\t", 5, "EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply + " in pieces of " + std::to_string(c.piece));
        ScriptedServer server({[&](Peer& peer) {
            peer.Read(16);
            peer.WriteSplit(c.reply, c.piece);
            peer.Close();
        }});
        AdbService adb(test::AdbSettingsFor(server.port()));
        auto devices = RunTask(adb.GetAllDevice());
        server.Join();
        std::string outcome = devices ? "" : devices.error().Message;
        if (devices) {
            for (const auto& device : *devices) outcome += device.Id + " " + device.Type;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// Waits on the running context until the flag is set or the time is up.
awaitable<bool> WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds timeout) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!flag && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return flag.load();
}

TEST(AdbHostServices, DeviceServicesSendTheirRequestsInOrderAndCloseOnEveryFailure) {
    // For each operation: the requests it sends, and the step at which the
    // server refuses (0 = none).
    struct Case {
        std::string name;
        std::vector<std::string> requests;
        size_t refuse_at;
        bool hands_over;  // the connection goes to the caller on success
    } cases[] = {
        {"device", {"host:transport:abc"}, 0, true},
        {"device", {"host:transport:abc"}, 1, false},
        {"sync", {"host:transport:abc", "sync:"}, 0, true},
        {"sync", {"host:transport:abc", "sync:"}, 2, false},
        {"shell", {"host:transport:abc", "shell:echo hi"}, 0, true},
        {"shell", {"host:transport:abc", "shell:echo hi"}, 1, false},
        {"shell", {"host:transport:abc", "shell:echo hi"}, 2, false},
        {"reverse", {"host:transport:abc", "reverse:forward:localabstract:x;tcp:1234"}, 0, false},
        {"reverse", {"host:transport:abc", "reverse:forward:localabstract:x;tcp:1234"}, 1, false},
        {"reverse", {"host:transport:abc", "reverse:forward:localabstract:x;tcp:1234"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " refused at " + std::to_string(c.refuse_at));
        std::vector<std::string> received;
        std::atomic<bool> closed{false};
        const bool kept = c.hands_over && c.refuse_at == 0;
        ScriptedServer server({[&](Peer& peer) {
            for (size_t i = 0; i < c.requests.size(); ++i) {
                std::string length = peer.Read(4);
                received.push_back(peer.Read(std::stoul(length, nullptr, 16)));
                if (c.refuse_at == i + 1) {
                    peer.Write("FAIL0006reason");
                    break;
                }
                peer.Write("OKAY");
            }
            // What the device sends next belongs to whoever holds the connection.
            peer.Write("after");
            closed = peer.ClosedByClient();
        }});
        AdbService adb(test::AdbSettingsFor(server.port()));
        auto body = [&]() -> awaitable<void> {
            std::optional<app::util::Result<Socket>> connection;
            std::string outcome;
            if (c.name == "reverse") {
                auto reversed = co_await adb.ConnectReverse("abc", "localabstract:x", "tcp:1234");
                outcome = Outcome(reversed);
            } else {
                auto opened = c.name == "device" ? adb.ConnectDevice("abc")
                              : c.name == "sync" ? adb.ConnectSync("abc")
                                                 : adb.ConnectShell("abc", "echo hi");
                auto socket = co_await std::move(opened);
                outcome = Outcome(socket);
                connection.emplace(std::move(socket));
            }
            EXPECT_EQ(outcome, c.refuse_at ? "not receive okay" : "ok");
            // A connection not handed over is closed before the operation returns.
            bool seen_closed = co_await WaitFor(closed, std::chrono::milliseconds(kept ? 200 : 3000));
            EXPECT_EQ(seen_closed, !kept);
            if (kept) {
                auto next = co_await AdbService::ReceiveChunk(connection->value(), 5);
                EXPECT_EQ(Text(*next), "after");
            }
        };
        RunTask(body());
        server.Join();
        size_t expected_requests = c.refuse_at ? c.refuse_at : c.requests.size();
        EXPECT_EQ(received, std::vector<std::string>(c.requests.begin(), c.requests.begin() + expected_requests));
    }
}

TEST(AdbHostServices, LongDeviceListIsRequestedAndParsed) {
    std::string request;
    const std::string list =
        "R5CT30ABCDE            device usb:1-1.2 product:a53xeea model:SM_A536B device:a53x transport_id:4\n"
        "127.0.0.1:40001        unauthorized transport_id:5\n";
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(list.size()));
    ScriptedServer server({[&](Peer& peer) {
        request = peer.Read(18);
        peer.Write("OKAY");
        peer.Write(std::string(length) + list);
        peer.ClosedByClient();
    }});
    AdbService adb(test::AdbSettingsFor(server.port()));
    auto devices = RunTask(adb.GetAllDeviceDetail());
    server.Join();
    EXPECT_EQ(request, "000ehost:devices-l");
    ASSERT_TRUE(devices) << Outcome(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].Model, "SM_A536B");
    EXPECT_EQ((*devices)[1].Type, "unauthorized");
    EXPECT_EQ((*devices)[1].Model, "");
}

TEST(AdbHostServices, DeviceListsEndWhenTheServerNeverAnswers) {
    // The server takes the connection and the request, then says nothing.
    std::atomic<bool> done{false};
    auto silent = [&](Peer& peer) {
        peer.Read(16);
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    ScriptedServer server({silent, silent});
    AdbService adb(test::AdbSettingsFor(server.port()), std::chrono::milliseconds(300));
    const std::string expected =
        "no answer from the ADB server at 127.0.0.1:" + std::to_string(server.port()) + " within 300 ms";
    auto devices = RunTask(adb.GetAllDevice());
    auto details = RunTask(adb.GetAllDeviceDetail());
    done = true;
    server.Join();
    EXPECT_EQ(Outcome(devices), expected);
    EXPECT_EQ(Outcome(details), expected);
}

TEST(DeviceList, LongListLinesKeepStateAndNamedFields) {
    struct Case {
        std::string line;
        std::vector<std::string> fields;  // Id, Type, Product, Model, Device, TransportId
    } cases[] = {
        {"emulator-5554          device product:sdk_gphone64_x86_64 model:sdk_gphone64_x86_64 device:emu64xa "
         "transport_id:1",
         {"emulator-5554", "device", "sdk_gphone64_x86_64", "sdk_gphone64_x86_64", "emu64xa", "1"}},
        {"R5CT30ABCDE            device usb:1-1.2 product:p model:Pixel_7 device:panther transport_id:12",
         {"R5CT30ABCDE", "device", "p", "Pixel_7", "panther", "12"}},
        {"127.0.0.1:5555         offline transport_id:3", {"127.0.0.1:5555", "offline", "", "", "", "3"}},
        {"0123456789ABCDEF       no permissions (missing udev rules? user is in the plugdev group); see "
         "[http://developer.android.com/tools/device.html] usb:1-2 transport_id:7",
         {"0123456789ABCDEF",
          "no permissions (missing udev rules? user is in the plugdev group); see "
          "[http://developer.android.com/tools/device.html]",
          "", "", "", "7"}},
        {"a\tdevice\r", {"a", "device", "", "", "", ""}},
        {"lonely", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> parsed;
        for (const auto& d : app::adb::ParseDeviceListLong(c.line + "\n")) {
            parsed = {d.Id, d.Type, d.Product, d.Model, d.Device, d.TransportId};
        }
        EXPECT_EQ(parsed, c.fields) << c.line;
    }
}

TEST(DeviceList, LinesAreSplitIntoSerialAndState) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> devices;
    } cases[] = {
        {"a\tdevice\nb\tunauthorized\n", {{"a", "device"}, {"b", "unauthorized"}}},
        {"a\tdevice\r\nb\toffline\r\n", {{"a", "device"}, {"b", "offline"}}},
        {"", {}},
        {"\n\n", {}},
        {"lonely\n", {}},
        {"a b c d\n", {{"a", "b"}}},
        {"  a \t\t device  ", {{"a", "device"}}},
        {"a\vdevice\n", {{"a", "device"}}},
        {"a\xc2\xa0" "device\n", {{"a", "device"}}},   // no-break space
        {"a\xe3\x80\x80" "device", {{"a", "device"}}},  // ideographic space
        {"\xff\xfe\tdevice\n", {{"\xff\xfe", "device"}}},
        {"192.168.1.5:5555\tdevice\nemulator-5554\tdevice", {{"192.168.1.5:5555", "device"}, {"emulator-5554", "device"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> parsed;
        for (const Device& device : app::adb::ParseDeviceList(c.text)) parsed.emplace_back(device.Id, device.Type);
        EXPECT_EQ(parsed, c.devices) << c.text;
    }
}

}  // namespace
