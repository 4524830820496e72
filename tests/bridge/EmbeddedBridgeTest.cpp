// libbrenix.so as its callers see it, over the scripted `sarvik` of
// stub_home: start-up and attach, the result decoding of every operation, the
// time-out defaults, error translation, WRITE_STAMP events, emit_event, and
// callbacks that call the library back, bx_startup and bx_shutdown included.
// Every case runs in its own process: the runtime is started once per process.
#include "EmbeddedPython.h"
#include "PollUntil.h"

#include <sensor/brenix.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One callback delivery. payloadNonNull records whether the library passed a pointer at all, which
// separates an empty payload from a missing one. thread records where the callback ran.
struct Event {
    int32_t type;
    Bytes payload;
    bool payloadNonNull;
    std::thread::id thread;
};

struct EventLog {
    std::mutex mutex;
    std::vector<Event> events;

    // This is the C callback registered with the EventLog as user data. It copies the payload
    // bytes at once and takes the lock, because deliveries can come from library or Python
    // threads.
    static void record(int32_t type, const uint8_t* payload, uint32_t length, void* user) {
        auto* log = static_cast<EventLog*>(user);
        std::lock_guard lock(log->mutex);
        log->events.push_back(
            {type, Bytes(payload, payload + length), payload != nullptr, std::this_thread::get_id()});
    }
    // Returns a filtered copy made under the lock, so callers can inspect it while more events
    // arrive.
    std::vector<Event> ofType(int32_t type) {
        std::lock_guard lock(mutex);
        std::vector<Event> out;
        for (const auto& e : events)
            if (e.type == type) out.push_back(e);
        return out;
    }
};

class Bridge : public ::testing::Test {
protected:
    // The callback is registered before any start, so frames emitted during bx_startup, such as
    // the log warnings some tests read, are caught.
    void SetUp() override { bx_set_event_callback(&EventLog::record, &log); }
    void TearDown() override {
        // Shutting down first lets any frames emitted during shutdown reach log while it still
        // exists. Clearing the callback afterwards leaves the library with no pointer to this
        // fixture.
        bx_shutdown();
        bx_set_event_callback(nullptr, nullptr);
    }
    void start() {
        // Requires a 1 from bx_startup and prints the last error on failure. Importing sarvik
        // afterwards lets py set the stub's answers and read its recorded calls.
        ASSERT_EQ(bx_startup(BRIDGE_STUB_HOME), 1) << bx_last_error();
        ASSERT_TRUE(py.exec("import sarvik"));
    }
    // Makes the stub's `name` give `python_answer` (an expression).
    void answer(const std::string& name, const std::string& pythonAnswer) {
        // The expression is pasted verbatim into Python. It can be any Python expression, for
        // example a bytes literal, an exception instance or a lambda.
        ASSERT_TRUE(py.exec("sarvik.answers['" + name + "'] = " + pythonAnswer));
    }
    // Returns the repr of the stub's most recent call, for example "('connect', 'C0:11', None,
    // 20.0)", where timeouts appear in seconds.
    std::string lastCall() { return py.eval("sarvik.calls[-1]"); }

    EventLog log;
    bridgetest::EmbeddedPython py;
};

TEST_F(Bridge, EmbeddedStartThenAttachAfterShutdown) {
    // Before any start, host-python answers -1 and there is no backend info.
    EXPECT_EQ(bx_version(), 2);
    EXPECT_EQ(bx_is_host_python(), -1);
    EXPECT_EQ(bx_backend_info(), nullptr);
    start();
    // 0 after this first start means the library brought the runtime up itself; the restart
    // further down gives 1 because it attaches to a runtime already in the process.
    EXPECT_EQ(bx_is_host_python(), 0);
    ASSERT_NE(bx_backend_info(), nullptr);
    const char* backend = bx_backend_info();
    EXPECT_STREQ(backend, "{\"backend\": \"stub\", \"python\": \"3.11\"}");
    // The default start timeout reaches the stub as 30.0 seconds.
    EXPECT_EQ(py.eval("sarvik.calls"), "[('start', 30.0)]");
    EXPECT_EQ(py.eval("__import__('sys').modules['brenix_native'].__name__"), "'brenix_native'");

    // A second start while started: 1, no call, the last error kept.
    EXPECT_EQ(bx_disconnect(nullptr, 0), 0);
    // A start while already started returns 1 without calling the stub again. The "invalid
    // argument" left by the bx_disconnect(nullptr) just above survives, showing this start did not
    // touch the last error.
    EXPECT_EQ(bx_startup("/nonexistent"), 1);
    EXPECT_STREQ(bx_last_error(), "invalid argument");
    EXPECT_EQ(py.eval("len(sarvik.calls)"), "1");

    bx_shutdown();
    EXPECT_EQ(bx_is_host_python(), -1);
    EXPECT_EQ(bx_backend_info(), nullptr);
    // The pointer handed out earlier stays readable after shutdown, even though bx_backend_info
    // now returns null.
    EXPECT_STREQ(backend, "{\"backend\": \"stub\", \"python\": \"3.11\"}");  // still readable
    EXPECT_EQ(py.eval("sarvik.calls[-1]"), "('shutdown', 10.0)");
    bx_shutdown();  // twice: nothing

    ASSERT_EQ(bx_startup(BRIDGE_STUB_HOME), 1) << bx_last_error();
    EXPECT_EQ(bx_is_host_python(), 1);
    EXPECT_EQ(py.eval("sarvik.calls[-1]"), "('start', 30.0)");
}

TEST_F(Bridge, StartFailuresBeforeTheRuntimeLoads) {
    struct Case {
        const char* home;
        std::string error;
    };
    // Uses the stub home's lib folder: it exists but holds no runtime library, which gives the
    // third kind of failure.
    const std::string emptyHome = std::string(BRIDGE_STUB_HOME) + "/lib";  // a folder without a runtime library
    const std::vector<Case> cases{
        {"/nonexistent/runtime", "embedded runtime not found: /nonexistent/runtime"},
        {"relative/home", "embedded runtime not found: relative/home"},
        {emptyHome.c_str(), "embedded runtime carries no python3*.dll: " + emptyHome},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        EXPECT_EQ(bx_startup(c.home), 0);
        // rfind(prefix, 0) == 0 is a starts-with test, so each message may carry more text after
        // the expected prefix.
        EXPECT_EQ(std::string(bx_last_error()).rfind(c.error, 0), 0u) << bx_last_error();
        EXPECT_EQ(bx_is_host_python(), -1);
    }
    // The variable is an override like the argument; the argument wins.
    setenv("TRIVOX_BUMBLE_RUNTIME", "/nonexistent/from-env", 1);
    // With a null home, the environment variable supplies the path, so its missing path is the one
    // reported.
    EXPECT_EQ(bx_startup(nullptr), 0);
    EXPECT_EQ(std::string(bx_last_error()).rfind("embedded runtime not found: /nonexistent/from-env", 0), 0u);
    // The argument wins over the variable, which is still set here. The library then logs a
    // warning naming the home it used, and that warning is checked as the last log frame.
    ASSERT_EQ(bx_startup(BRIDGE_STUB_HOME), 1) << bx_last_error();
    unsetenv("TRIVOX_BUMBLE_RUNTIME");
    const auto warnings = log.ofType(BX_FRAME_LOG_EVENT);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(std::string(warnings.back().payload.begin(), warnings.back().payload.end()),
              std::string("WARNING embedded runtime home taken from the caller: ") + BRIDGE_STUB_HOME);
}

TEST_F(Bridge, ImportFailureThenStartFailureThenAttach) {
    setenv("STUB_SARVIK_START_ERROR", "no engine", 1);  // the runtime reads the environment once, at start
    // The bare home has no sarvik, so this first start fails at the import, not at the start the
    // variable would break.
    EXPECT_EQ(bx_startup(BRIDGE_BARE_HOME), 0);
    EXPECT_STREQ(bx_last_error(), "failed to import sarvik (ModuleNotFoundError): No module named 'sarvik'");
    // The runtime stays initialised: later starts attach to it.
    ASSERT_TRUE(py.exec("import sys; sys.path.insert(0, '" BRIDGE_STUB_HOME "')"));
    EXPECT_EQ(bx_startup(BRIDGE_BARE_HOME), 0);
    EXPECT_STREQ(bx_last_error(), "sarvik.start failed (RuntimeError): no engine");
    EXPECT_EQ(bx_is_host_python(), -1);
    // The variable is removed inside the running runtime so that the next attach can succeed.
    ASSERT_TRUE(py.exec("import os; del os.environ['STUB_SARVIK_START_ERROR']"));
    // A null home is enough for this attach, which reports host-python 1.
    ASSERT_EQ(bx_startup(nullptr), 1) << bx_last_error();
    EXPECT_EQ(bx_is_host_python(), 1);
    EXPECT_STREQ(bx_last_error(), "");  // a start that does real work clears it
}

TEST_F(Bridge, AFailedRuntimeStartAnswersEveryLaterStartWithItsFirstError) {
    // The broken home makes the runtime's own start fail; that first error becomes the reference
    // for every later attempt.
    EXPECT_EQ(bx_startup(BRIDGE_BROKEN_HOME), 0);
    const std::string first = bx_last_error();
    ASSERT_FALSE(first.empty());
    // The runtime cannot start again in this process, whatever the home.
    for (const char* home : {BRIDGE_BROKEN_HOME, BRIDGE_STUB_HOME, static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(home ? home : "(default home)");
        EXPECT_EQ(bx_startup(home), 0);
        EXPECT_EQ(bx_last_error(), first);
        EXPECT_EQ(bx_is_host_python(), -1);
    }
    int logged = 0;
    for (const auto& line : log.ofType(BX_FRAME_LOG_EVENT)) {
        const std::string text(line.payload.begin(), line.payload.end());
        // Counts log frames that start with "ERROR " and contain the first error, to show it was
        // logged once and not on every repeat.
        if (text.rfind("ERROR ", 0) == 0 && text.find(first) != std::string::npos) ++logged;
    }
    EXPECT_EQ(logged, 1);
}

TEST_F(Bridge, AWriteToAClosedPeerFailsWithoutEndingTheHost) {
    // The host keeps the default action, which would end this process.
    struct sigaction action {};
    // A null new action makes sigaction only report the current SIGPIPE disposition.
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    start();
    // The helper writes to a socket whose peer is closed. It returns 'EPIPE' when the write raises
    // BrokenPipeError instead of the process receiving SIGPIPE, and it runs on the engine thread
    // through the stub's on_engine_thread.
    ASSERT_TRUE(py.exec("import socket\n"
                        "def write_to_closed_peer():\n"
                        "    mine, theirs = socket.socketpair()\n"
                        "    theirs.close()\n"
                        "    try:\n"
                        "        mine.send(b'x')\n"
                        "        return 'sent'\n"
                        "    except BrokenPipeError:\n"
                        "        return 'EPIPE'\n"
                        "    finally:\n"
                        "        mine.close()\n"
                        "on_engine = sarvik.on_engine_thread(write_to_closed_peer)"));
    EXPECT_EQ(py.eval("on_engine"), "'EPIPE'");

    // The same on the thread of an export that runs script code.
    answer("check_setup_dongle", "lambda: 'OK: ' + write_to_closed_peer()");
    char text[32];
    // The stub's answer runs during this export call, so the same closed-peer write now happens on
    // this thread; the 32-byte buffer holds "OK: EPIPE".
    EXPECT_EQ(bx_check_setup_dongle(text, sizeof text), 1);
    EXPECT_STREQ(text, "OK: EPIPE");
    // This thread's mask is as it was, with nothing left pending.
    sigset_t mask, pending;
    // A null new set makes pthread_sigmask only report the current mask.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
    EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

TEST_F(Bridge, EveryOperationFailsBeforeStart) {
    uint8_t buffer[8];
    int len = 8;
    char text[8] = "x";
    // Before startup, each export returns 0 with "not started". bx_check_setup_dongle also leaves
    // the caller's text untouched, as the surviving "x" shows.
    EXPECT_EQ(bx_scan_start(nullptr), 0);
    EXPECT_STREQ(bx_last_error(), "not started");
    EXPECT_EQ(bx_scan_stop(), 0);
    EXPECT_EQ(bx_connect(nullptr, "m", 0, nullptr, buffer, &len), 0);
    EXPECT_EQ(bx_disconnect("m", 0), 0);
    EXPECT_EQ(bx_read("m", "s", "c", 0, buffer, &len), 0);
    EXPECT_EQ(bx_write_request("m", "s", "c", buffer, 1, 0), 0);
    EXPECT_EQ(bx_write_command("m", "s", "c", buffer, 1, 0), 0);
    EXPECT_EQ(bx_subscribe("m", "s", "c", 0, 0), 0);
    EXPECT_EQ(bx_unsubscribe("m", "s", "c", 0), 0);
    EXPECT_EQ(bx_check_setup_dongle(text, 8), 0);
    EXPECT_STREQ(text, "x");
    EXPECT_STREQ(bx_last_error(), "not started");
    // Sets a known last error, so the next three calls can be shown to leave it unchanged while
    // returning 0 or null.
    bx_disconnect(nullptr, 0);  // "invalid argument"
    EXPECT_EQ(bx_adapter_count(), 0);
    EXPECT_EQ(bx_adapter_id(0), nullptr);
    EXPECT_EQ(bx_perf_counter_ns(), 0);
    EXPECT_STREQ(bx_last_error(), "invalid argument");  // the silent three set nothing
}

TEST_F(Bridge, ConnectAnswersAndErrors) {
    start();
    // The table part of the stub answer, written in Python escape syntax. The test expects 8 bytes
    // of it copied into buffer, with "abc" at offset 3.
    std::string table = "\\x01\\x00\\x03abc\\x00\\x00";
    answer("connect", "lambda *a: b'\\x01\\x00\\x00\\x00\\x01\\xf7\\x00\\x00" + table + "'");
    uint16_t mtu = 0;
    uint8_t buffer[16] = {};
    int len = sizeof buffer;
    // A null adapter reaches the stub as None, and a 0 timeout becomes the 20.0-second connect
    // default. mtu receives 247 from the answer.
    EXPECT_EQ(bx_connect(nullptr, "C0:11", 0, &mtu, buffer, &len), 1);
    EXPECT_EQ(mtu, 247);
    ASSERT_EQ(len, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 3), 3), "abc");
    EXPECT_EQ(lastCall(), "('connect', 'C0:11', None, 20.0)");
    len = 2;
    // With len 2 the 8-byte table does not fit, so the call returns -1 and writes the needed size,
    // 8, back into len. 2500 ms is sent as 2.5 seconds.
    EXPECT_EQ(bx_connect("usb:2-4", "C0:11", 2500, nullptr, buffer, &len), -1);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(lastCall(), "('connect', 'C0:11', 'usb:2-4', 2.5)");

    struct Case {
        const char* answer;
        const char* error;
    };
    // None and TimeoutError both become "timeout". Other Python exceptions read "connect failed
    // (Type): message", with no colon part when the message is empty. A non-bytes answer fails in
    // decoding as a TypeError, an answer frame with trailing text hands that text on as the error,
    // and a two-byte answer is reported as short.
    const std::vector<Case> cases{
        {"None", "timeout"},
        {"TimeoutError('late')", "timeout"},
        {"ValueError('msg')", "connect failed (ValueError): msg"},
        {"KeyError()", "connect failed (KeyError)"},
        {"5", "connect failed (TypeError): expected bytes, int found"},
        {"b'\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x12No free BLE dongle'", "No free BLE dongle"},
        {"b'\\x01\\x00'", "short CONNECT_RESULT frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        answer("connect", c.answer);
        // mtu and len get sentinel values to show that a failed connect writes neither
        // out-parameter.
        mtu = 9;
        len = 4;
        EXPECT_EQ(bx_connect(nullptr, "C0:11", 0, &mtu, buffer, &len), 0);
        EXPECT_STREQ(bx_last_error(), c.error);
        EXPECT_EQ(mtu, 9);
        EXPECT_EQ(len, 4);
    }
    // A null address and a null len pointer are each rejected with 0.
    EXPECT_EQ(bx_connect(nullptr, nullptr, 0, &mtu, buffer, &len), 0);
    EXPECT_STREQ(bx_last_error(), "invalid argument");
    EXPECT_EQ(bx_connect(nullptr, "m", 0, &mtu, buffer, nullptr), 0);
}

TEST_F(Bridge, ReadUsesTheCallerBufferRule) {
    start();
    answer("read", "b'\\x02\\x00\\x00\\x00\\x01\\x05\\x00hello'");
    int len = 0;
    // A null buffer with len 0 works as a size query: it returns -1 with "buffer too small" and
    // sets len to 5, the length of "hello".
    EXPECT_EQ(bx_read("m", "s", "c", 0, nullptr, &len), -1);
    EXPECT_EQ(len, 5);
    EXPECT_STREQ(bx_last_error(), "buffer too small");
    uint8_t buffer[5];
    // Now len 5 fits, so the bytes are copied. Both reads went to the stub with the 15.0-second
    // default.
    EXPECT_EQ(bx_read("m", "s", "c", 0, buffer, &len), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    EXPECT_EQ(py.eval("[c for c in sarvik.calls if c[0] == 'read']"),
              "[('read', 'm', 's', 'c', 15.0), ('read', 'm', 's', 'c', 15.0)]");
    answer("read", "b'\\x02\\x00\\x00\\x00\\x01\\x00\\x00'");
    len = 3;
    // An empty value succeeds even with a null buffer and sets len to 0, since nothing needs
    // copying.
    EXPECT_EQ(bx_read("m", "s", "c", 0, nullptr, &len), 1);
    EXPECT_EQ(len, 0);
    answer("read", "b'\\x02\\x00\\x00\\x00\\x00\\x00\\x00'");
    // A frame the library treats as unsuccessful gives plain "read failed", with no type or
    // message.
    EXPECT_EQ(bx_read("m", "s", "c", 0, buffer, &len), 0);
    EXPECT_STREQ(bx_last_error(), "read failed");
    answer("read", "RuntimeError('gatt')");
    EXPECT_EQ(bx_read("m", "s", "c", 0, buffer, &len), 0);
    EXPECT_STREQ(bx_last_error(), "read failed (RuntimeError): gatt");
    EXPECT_EQ(bx_read("m", nullptr, "c", 0, buffer, &len), 0);
    EXPECT_STREQ(bx_last_error(), "invalid argument");
}

TEST_F(Bridge, TimeoutsAndArguments) {
    start();
    // One success frame answers all three operations, so only the timeouts and arguments vary.
    const std::string ok = "b'\\x01\\x00\\x00\\x00\\x01\\x00'";
    for (const char* name : {"write_request", "subscribe", "unsubscribe"}) answer(name, ok);
    const uint8_t data[] = {1, 2};
    struct Case {
        int timeoutMs;
        const char* seconds;
    };
    // Zero and negative timeouts fall back to each operation's default, while 2500 ms becomes 2.5
    // seconds. For example, disconnect with -5 is sent as 10.0.
    for (const Case& c : {Case{0, ""}, Case{-5, ""}, Case{2500, "2.5"}}) {
        SCOPED_TRACE(c.timeoutMs);
        // Uses the case's seconds text, or the operation's default when the case has none.
        auto s = [&](const char* fallback) { return std::string(c.seconds[0] ? c.seconds : fallback); };
        EXPECT_EQ(bx_disconnect("m", c.timeoutMs), 1);
        EXPECT_EQ(lastCall(), "('disconnect', 'm', " + s("10.0") + ")");
        EXPECT_EQ(bx_write_request("m", "s", "c", data, 2, c.timeoutMs), 1);
        EXPECT_EQ(lastCall(), "('write_request', 'm', 's', 'c', b'\\x01\\x02', " + s("15.0") + ")");
        EXPECT_EQ(bx_write_command("m", "s", "c", data, 2, c.timeoutMs), 1);
        // The defaults differ by operation: 10.0 for disconnect, 15.0 for write_request, subscribe
        // and unsubscribe, and 5.0 for write_command.
        EXPECT_EQ(lastCall(), "('write_command', 'm', 's', 'c', b'\\x01\\x02', " + s("5.0") + ")");
        EXPECT_EQ(bx_subscribe("m", "s", "c", 2, c.timeoutMs), 1);
        EXPECT_EQ(lastCall(), "('subscribe', 'm', 's', 'c', 2, " + s("15.0") + ")");
        EXPECT_EQ(bx_unsubscribe("m", "s", "c", c.timeoutMs), 1);
        EXPECT_EQ(lastCall(), "('unsubscribe', 'm', 's', 'c', " + s("15.0") + ")");
    }
    // The scan calls take no timeout argument; in these calls they are sent 10.0, and scan_stop
    // passes None as the adapter.
    EXPECT_EQ(bx_scan_start(nullptr), 1);
    EXPECT_EQ(lastCall(), "('scan_start', None, 10.0)");
    EXPECT_EQ(bx_scan_start("usb:1-1"), 1);
    EXPECT_EQ(lastCall(), "('scan_start', 'usb:1-1', 10.0)");
    EXPECT_EQ(bx_scan_stop(), 1);
    EXPECT_EQ(lastCall(), "('scan_stop', None, 10.0)");

    // Writes: a null buffer is empty when len <= 0, invalid otherwise.
    EXPECT_EQ(bx_write_request("m", "s", "c", nullptr, 0, 0), 1);
    EXPECT_EQ(lastCall(), "('write_request', 'm', 's', 'c', b'', 15.0)");
    // A negative length sends an empty value even with a real buffer.
    EXPECT_EQ(bx_write_command("m", "s", "c", data, -4, 0), 1);
    EXPECT_EQ(lastCall(), "('write_command', 'm', 's', 'c', b'', 5.0)");
    // Only a null buffer combined with a positive length is rejected.
    EXPECT_EQ(bx_write_request("m", "s", "c", nullptr, 3, 0), 0);
    EXPECT_STREQ(bx_last_error(), "invalid argument");

    answer("scan_start", "OSError('radio off')");
    EXPECT_EQ(bx_scan_start(nullptr), 0);
    EXPECT_STREQ(bx_last_error(), "scan_start failed (OSError): radio off");
    answer("write_command", "TimeoutError()");
    // TimeoutError maps to "timeout" here as it does for connect.
    EXPECT_EQ(bx_write_command("m", "s", "c", data, 2, 0), 0);
    EXPECT_STREQ(bx_last_error(), "timeout");
}

TEST_F(Bridge, WriteStampFollowsConfirmedWrites) {
    start();
    const std::string mac = "C0:11:22:33:44:55";
    // The answer carries an 8-byte tail after the success frame, which the test expects to be
    // forwarded as a WRITE_STAMP event.
    answer("write_request", "b'\\x01\\x00\\x00\\x00\\x01\\x00\\x88\\x13\\x00\\x00\\x00\\x00\\x00\\x00'");
    const uint8_t data[] = {9};
    EXPECT_EQ(bx_write_request(mac.c_str(), "s", "c", data, 1, 0), 1);
    auto stamps = log.ofType(BX_FRAME_WRITE_STAMP);
    ASSERT_EQ(stamps.size(), 1u);
    // The expected payload is 17, the length of the 17-character address, then the address
    // characters, then the 8 tail bytes unchanged.
    Bytes expected{17};
    expected.insert(expected.end(), mac.begin(), mac.end());
    expected.insert(expected.end(), {0x88, 0x13, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(stamps[0].payload, expected);
    // The stamp is delivered on the caller's thread before bx_write_request returns.
    EXPECT_EQ(stamps[0].thread, std::this_thread::get_id());

    // No stamp: write without response, a stamp of 0, a short tail, a failure.
    answer("subscribe", "b'\\x01\\x00\\x00\\x00\\x01\\x00' + bytes(8)");
    answer("unsubscribe", "b'\\x01\\x00\\x00\\x00\\x01\\x00\\x01'");
    // None of these three calls produce a stamp: write_command, subscribe with eight zero bytes as
    // its tail, and unsubscribe with a one-byte tail.
    EXPECT_EQ(bx_write_command(mac.c_str(), "s", "c", data, 1, 0), 1);
    EXPECT_EQ(bx_subscribe(mac.c_str(), "s", "c", 0, 0), 1);
    EXPECT_EQ(bx_unsubscribe(mac.c_str(), "s", "c", 0), 1);
    answer("write_request", "b'\\x01\\x00\\x00\\x00\\x00\\x00' + (5).to_bytes(8, 'little')");
    // This failed write returns 0 with an empty last error, and its tail of 5 gives no stamp, so
    // the count stays at 1.
    EXPECT_EQ(bx_write_request(mac.c_str(), "s", "c", data, 1, 0), 0);
    EXPECT_STREQ(bx_last_error(), "");
    EXPECT_EQ(log.ofType(BX_FRAME_WRITE_STAMP).size(), 1u);

    // No callback: still a success.
    bx_set_event_callback(nullptr, nullptr);
    answer("subscribe", "b'\\x01\\x00\\x00\\x00\\x01\\x00' + (7).to_bytes(8, 'little')");
    // Without a callback, a success that carries a stamp still returns 1.
    EXPECT_EQ(bx_subscribe(mac.c_str(), "s", "c", 1, 0), 1);
}

TEST_F(Bridge, EmitEventReachesTheCallbackOffTheCallersThread) {
    start();
    ASSERT_TRUE(py.exec("import brenix_native, threading\n"
                        "t = threading.Thread(target=brenix_native.emit_event, args=(55, b'abc'))\n"
                        "t.start(); t.join(5)\n"
                        "brenix_native.emit_event(35, b'')"));
    const auto notify = log.ofType(55);
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(notify[0].payload, (Bytes{'a', 'b', 'c'}));
    // The callback ran on the Python thread, not on the test thread.
    EXPECT_NE(notify[0].thread, std::this_thread::get_id());
    const auto state = log.ofType(35);
    ASSERT_EQ(state.size(), 1u);
    // An empty bytes payload arrives as a non-null pointer with length 0.
    EXPECT_TRUE(state[0].payloadNonNull);
    EXPECT_TRUE(state[0].payload.empty());

    // py.eval gives "<error>" when the Python call raises, so a str payload and a missing payload
    // are both rejected.
    EXPECT_EQ(py.eval("brenix_native.emit_event(55, 'text')"), "<error>");
    EXPECT_EQ(py.eval("brenix_native.emit_event(55)"), "<error>");
    bx_set_event_callback(nullptr, nullptr);
    // With no callback, emit_event returns None and the event is dropped.
    EXPECT_EQ(py.eval("brenix_native.emit_event(55, b'x')"), "None");
    EXPECT_EQ(log.ofType(55).size(), 1u);
}

TEST_F(Bridge, AdapterIdsStayValidAcrossRefreshes) {
    start();
    // The integer entry is skipped, so three entries give a count of 2.
    answer("adapter_ids", "['usb:1-1', 5, 'usb:2-4']");
    EXPECT_EQ(bx_adapter_count(), 2);
    const char* first = bx_adapter_id(0);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "usb:1-1");
    EXPECT_STREQ(bx_adapter_id(1), "usb:2-4");
    // Indexes outside 0 to count-1, in either direction, give null.
    EXPECT_EQ(bx_adapter_id(2), nullptr);
    EXPECT_EQ(bx_adapter_id(-1), nullptr);
    // An answer that is not a list empties the adapter list.
    answer("adapter_ids", "('not', 'a list')");
    EXPECT_EQ(bx_adapter_count(), 0);
    EXPECT_STREQ(first, "usb:1-1");  // another refresh never frees a handed-out text
    answer("adapter_ids", "['usb:3-1']");
    EXPECT_EQ(bx_adapter_count(), 1);
    answer("adapter_ids", "RuntimeError('usb')");
    EXPECT_EQ(bx_adapter_count(), 1);  // a failed refresh keeps the list
    bx_shutdown();
    // Shutdown empties the list as well.
    EXPECT_EQ(bx_adapter_count(), 0);
}

TEST_F(Bridge, SetupCheckAndClock) {
    start();
    answer("check_setup_dongle", "'OK: 1'");
    // A 4-byte buffer holds three characters plus the terminator, so "OK: 1" is cut to "OK:" and
    // the call still reports success.
    char text[4] = "zzz";
    EXPECT_EQ(bx_check_setup_dongle(text, 4), 1);
    EXPECT_STREQ(text, "OK:");
    // A null buffer with size 0 still returns the check's result.
    EXPECT_EQ(bx_check_setup_dongle(nullptr, 0), 1);
    bx_disconnect(nullptr, 0);
    answer("check_setup_dongle", "'Error: no usable dongle'");
    char full[64];
    // An "Error" answer returns 0 but its text is still copied out to the caller.
    EXPECT_EQ(bx_check_setup_dongle(full, sizeof full), 0);
    EXPECT_STREQ(full, "Error: no usable dongle");
    EXPECT_STREQ(bx_last_error(), "invalid argument");  // a plain "no" sets nothing
    answer("check_setup_dongle", "'O'");
    // "O" alone returns 0, so a success needs more than a matching first letter.
    EXPECT_EQ(bx_check_setup_dongle(full, sizeof full), 0);
    answer("check_setup_dongle", "3");
    EXPECT_EQ(bx_check_setup_dongle(full, sizeof full), 0);
    // A non-string answer fails as a TypeError, reported with the usual "failed (Type)" prefix.
    EXPECT_EQ(std::string(bx_last_error()).rfind("check_setup_dongle failed (TypeError)", 0), 0u);

    // The stub's clock gives 123456789 by default; a negative answer or a non-integer answer gives
    // 0.
    EXPECT_EQ(bx_perf_counter_ns(), 123456789);
    answer("perf_counter_ns", "-4");
    EXPECT_EQ(bx_perf_counter_ns(), 0);
    answer("perf_counter_ns", "'soon'");
    EXPECT_EQ(bx_perf_counter_ns(), 0);
}

TEST_F(Bridge, OperationsFromSeveralThreadsAreInFlightTogether) {
    start();
    answer("read", "b'\\x02\\x00\\x00\\x00\\x01\\x01\\x00\\x2a'");
    // Each stub read sleeps 0.3 seconds, long enough for the four threads' calls to overlap unless
    // the library runs them one at a time.
    ASSERT_TRUE(py.exec("sarvik.delays['read'] = 0.3"));
    std::vector<std::thread> threads;
    std::vector<int> results(4, -9);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            uint8_t value = 0;
            int len = 1;
            results[i] = bx_read("m", "s", "c", 0, &value, &len);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1}));
    // The stub records the peak number of simultaneous calls; 2 or more shows that reads from
    // different threads were in flight together.
    EXPECT_GE(std::stoi(py.eval("sarvik.in_flight_peak")), 2);
}

TEST_F(Bridge, CallbackMayCallBackIntoTheLibrary) {
    start();
    struct Reentry {
        // The field is atomic because the callback writes it from a Python thread while the test
        // thread polls it.
        std::atomic<int64_t> clock{-1};
    } reentry;
    bx_set_event_callback(
        [](int32_t, const uint8_t*, uint32_t, void* user) {
            // Calls back into the library from inside the callback; if that call blocked, clock
            // would stay at -1.
            static_cast<Reentry*>(user)->clock = bx_perf_counter_ns();
        },
        &reentry);
    ASSERT_TRUE(py.exec("import brenix_native, threading\n"
                        "threading.Thread(target=brenix_native.emit_event, args=(55, b'x')).start()"));
    // Polling is needed because the Python thread was started without a join.
    EXPECT_TRUE(testsupport::pollUntil([&] { return reentry.clock.load() == 123456789; }));

    // Also from a frame the engine emits on the thread of an export, which
    // holds the runtime's lock for its call until emit_event gives it up.
    reentry.clock = -1;
    // The stub's read emits an event in the middle of the call, then returns an empty successful
    // value; the [1] picks that value out of the tuple.
    answer("read", "lambda *a: (brenix_native.emit_event(55, b'y'), b'\\x02\\x00\\x00\\x00\\x01\\x00\\x00')[1]");
    uint8_t value = 0;
    int len = 1;
    EXPECT_EQ(bx_read("m", "s", "c", 0, &value, &len), 1) << bx_last_error();
    EXPECT_EQ(len, 0);
    // The callback finished its own bx_perf_counter_ns before the outer read returned.
    EXPECT_EQ(reentry.clock.load(), 123456789);
}

// A host whose callback calls bx_startup or bx_shutdown back, once, on the
// thread of a running bx_startup or bx_shutdown: from the bridge's own log
// line in a start, or from frames the engine's shutdown emits on that thread.
enum class During { Startup, Shutdown };
enum class Reenters { Startup, Shutdown };

// One parameter row: which call is running, which call the callback makes, the frames expected on
// the outer thread, host-python afterwards, and the names of the stub calls.
struct LifecycleReentry {
    const char* name;
    During during;
    Reenters reenters;
    std::vector<std::string> frames;  // "<type>:<text>", on the caller's thread before its call returned
    int hostPythonAfter;
    const char* engineCalls;
};

// Lets gtest print a row by its name instead of its bytes.
void PrintTo(const LifecycleReentry& reentry, std::ostream* out) { *out << reentry.name; }

// A host whose callback reenters the library once, from the thread of the outer lifecycle call.
struct ReentrantHost {
    Reenters reenters = Reenters::Startup;
    std::thread::id outerThread;
    std::atomic<bool> outerReturned{false};
    std::mutex mutex;
    std::vector<std::string> frames;
    std::vector<std::string> elsewhere;  // other threads, or after the outer call returned
    bool reentered = false;
    int innerResult = -9;
    std::string innerError = "(not reentered)";

    // Frames from other threads, or arriving after the outer call returned, go to elsewhere under
    // the mutex. frames and the reentry fields are touched only on the outer thread during the
    // call, so they take no lock.
    static void onEvent(int32_t type, const uint8_t* payload, uint32_t length, void* user) {
        auto* host = static_cast<ReentrantHost*>(user);
        const std::string frame = std::to_string(type) + ":" + std::string(payload, payload + length);
        if (std::this_thread::get_id() != host->outerThread || host->outerReturned.load()) {
            std::lock_guard lock(host->mutex);
            host->elsewhere.push_back(frame);
            return;
        }
        host->frames.push_back(frame);
        // Only the first frame on the outer thread reenters; later frames are only recorded.
        if (host->reentered) return;
        host->reentered = true;
        if (host->reenters == Reenters::Startup) {
            host->innerResult = bx_startup(BRIDGE_STUB_HOME);
        } else {
            bx_shutdown();
        }
        // The last error is captured right after the inner call, before anything else can change
        // it.
        host->innerError = bx_last_error();
    }
};

// The warning frame sent when the home comes from the caller; these tests deliver log lines as
// event type 125.
const std::string kHomeWarning =
    std::string("125:WARNING embedded runtime home taken from the caller: ") + BRIDGE_STUB_HOME;

// In StartupThenStartup the inner start finds the runtime already starting and leaves host-python
// at 0. StartupThenShutdown stops it again, giving -1. ShutdownThenShutdown makes no second stub
// shutdown, and ShutdownThenStartup restarts the engine, giving 1.
const LifecycleReentry kLifecycleReentries[] = {
    {"StartupThenStartup", During::Startup, Reenters::Startup, {kHomeWarning, "35:engine up"}, 0, "['start']"},
    {"StartupThenShutdown", During::Startup, Reenters::Shutdown, {kHomeWarning, "35:engine up"}, -1,
     "['start', 'shutdown']"},
    {"ShutdownThenShutdown", During::Shutdown, Reenters::Shutdown, {"35:link down", "125:INFO engine stopped"}, -1,
     "['start', 'shutdown']"},
    {"ShutdownThenStartup", During::Shutdown, Reenters::Startup, {"35:link down", "125:INFO engine stopped"}, 1,
     "['start', 'shutdown', 'start']"},
};

class LifecycleFromTheCallback : public Bridge, public ::testing::WithParamInterface<LifecycleReentry> {
protected:
    ReentrantHost host;  // outlives TearDown's bx_shutdown, which may still reach it
};

TEST_P(LifecycleFromTheCallback, ReturnsWithTheRightResultAndKeepsTheFrames) {
    const LifecycleReentry& c = GetParam();
    host.reenters = c.reenters;
    host.outerThread = std::this_thread::get_id();
    if (c.during == During::Startup) {
        // The stub emits this frame during its start, which gives the callback a second frame on
        // the outer thread.
        setenv("STUB_SARVIK_START_FRAME", "35:engine up", 1);  // read once, when the runtime starts
        // The host's callback replaces the fixture's, so these frames reach host and not log.
        bx_set_event_callback(&ReentrantHost::onEvent, &host);
        EXPECT_EQ(bx_startup(BRIDGE_STUB_HOME), 1) << bx_last_error();
    } else {
        start();
        // The stub's shutdown emits two frames on the calling thread; the first of them is where
        // the callback reenters.
        ASSERT_TRUE(py.exec("import brenix_native\n"
                            "def stop_engine(timeout):\n"
                            "    brenix_native.emit_event(35, b'link down')\n"
                            "    brenix_native.emit_event(125, b'INFO engine stopped')\n"
                            "sarvik.answers['shutdown'] = stop_engine"));
        bx_set_event_callback(&ReentrantHost::onEvent, &host);
        bx_shutdown();
    }
    // Marks the end of the outer call, so later frames, such as those from TearDown's bx_shutdown,
    // are sorted into elsewhere.
    host.outerReturned = true;

    EXPECT_TRUE(host.reentered);
    // Not "timeout": the lifecycle lock is no longer held when the callback runs.
    EXPECT_EQ(host.innerError, "");
    if (c.reenters == Reenters::Startup) {
        EXPECT_EQ(host.innerResult, 1);
    }
    EXPECT_EQ(host.frames, c.frames);
    {
        std::lock_guard lock(host.mutex);
        EXPECT_TRUE(host.elsewhere.empty()) << host.elsewhere.front();
    }
    // The outer call also ends with an empty last error.
    EXPECT_STREQ(bx_last_error(), "");
    EXPECT_EQ(bx_is_host_python(), c.hostPythonAfter);
    // The startup rows never ran start(), so sarvik is imported here before its calls are read.
    ASSERT_TRUE(py.exec("import sarvik"));
    EXPECT_EQ(py.eval("[call[0] for call in sarvik.calls]"), c.engineCalls);
}

INSTANTIATE_TEST_SUITE_P(Reentry, LifecycleFromTheCallback, ::testing::ValuesIn(kLifecycleReentries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
