// Runtime plumbing of the facade: the radio's thread pool and timer, strands,
// apartments, strings, GUIDs, errors and byte buffers.
#include <pthread.h>

#include <cstdio>
#include <stdexcept>

#include "SimCore.h"

namespace {

// Per-thread nesting state for the apartment calls. count is the number of successful RoInitialize
// calls not yet undone, and type means something only while count is above zero.
struct ApartmentState {
    int count = 0;
    RO_INIT_TYPE type = RO_INIT_MULTITHREADED;
};
thread_local ApartmentState t_apartment;
thread_local bool t_runtimeThread = false;

// Puts a pool or timer thread into the multithreaded apartment with count 1, so CoGetApartmentType
// reports APTTYPE_MTA there without any RoInitialize call.
void markRuntimeThread(const char* name) {
    t_runtimeThread = true;
    t_apartment.count = 1;
    t_apartment.type = RO_INIT_MULTITHREADED;
    pthread_setname_np(pthread_self(), name);
}

} // namespace

HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier) {
    if (!type || !qualifier)
        return E_INVALIDARG;
    // A thread with nothing initialized gets APTTYPE_CURRENT and CO_E_NOTINITIALIZED; both
    // out-parameters are still written.
    if (t_apartment.count == 0) {
        *type = APTTYPE_CURRENT;
        *qualifier = APTTYPEQUALIFIER_NONE;
        return CO_E_NOTINITIALIZED;
    }
    *type = t_apartment.type == RO_INIT_SINGLETHREADED ? APTTYPE_STA : APTTYPE_MTA;
    *qualifier = APTTYPEQUALIFIER_NONE;
    return S_OK;
}

HRESULT RoInitialize(RO_INIT_TYPE type) {
    if (type != RO_INIT_SINGLETHREADED && type != RO_INIT_MULTITHREADED)
        return E_INVALIDARG;
    // The first call fixes the type, and later calls must repeat it. RoInitialize(MTA) twice gives
    // S_OK then S_FALSE with count 2; a following RoInitialize(STA) returns RPC_E_CHANGED_MODE and
    // the count stays 2.
    if (t_apartment.count == 0) {
        t_apartment.type = type;
        t_apartment.count = 1;
        return S_OK;
    }
    if (t_apartment.type != type)
        return RPC_E_CHANGED_MODE;
    ++t_apartment.count;
    return S_FALSE;
}

void RoUninitialize() {
    // Extra calls stop at zero rather than going negative.
    if (t_apartment.count > 0)
        --t_apartment.count;
}

namespace winrt {

// --- strings --------------------------------------------------------------------
hstring to_hstring(std::string_view utf8) {
    std::wstring out;
    // Each loop turn consumes at least one byte and emits exactly one wide char, so the output is
    // never longer than the input.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        int extra;
        // The lead byte gives the sequence length and its payload bits. For C3 A9, lead 0xC3 gives
        // cp = 0x03 and extra = 1, and the continuation 0xA9 adds its low six bits: (0x03 << 6) |
        // 0x29 = 0xE9.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            // A stray continuation byte, or a lead of 0xF8 or above, becomes one U+FFFD, and
            // decoding resumes at the next byte.
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        // A sequence cut off by the end of input yields a single U+FFFD and ends decoding.
        if (i + extra >= utf8.size()) {
            out.push_back(L'\uFFFD');
            break;
        }
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            auto cc = static_cast<unsigned char>(utf8[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Only the lead byte is replaced. The scan restarts at i + 1, so the offending byte is
        // decoded on its own in the next turn.
        if (!ok) {
            out.push_back(L'\uFFFD');
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return hstring(std::move(out));
}

hstring to_hstring(std::int64_t value) {
    auto text = std::to_string(value);
    return hstring(std::wstring(text.begin(), text.end()));
}

std::string to_string(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        // Each wchar_t is taken as one code point and written as one to four UTF-8 bytes; for
        // example U+00E9 becomes 0xC3 0xA9.
        auto cp = static_cast<char32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// --- errors ---------------------------------------------------------------------
namespace {
// Any code not listed maps to the empty string, which the constructor below replaces.
const wchar_t* defaultMessage(std::int32_t code) {
    switch (static_cast<std::uint32_t>(code)) {
    case 0x80004005u: return L"Unspecified error";
    case 0x80004001u: return L"Not implemented";
    case 0x80004002u: return L"No such interface supported";
    case 0x80004003u: return L"Invalid pointer";
    case 0x80004004u: return L"Operation aborted";
    case 0x80070005u: return L"Access is denied.";
    case 0x8007000Eu: return L"Not enough memory resources are available to complete this operation.";
    case 0x80070057u: return L"The parameter is incorrect.";
    case 0x8000000Bu: return L"The operation attempted to access data outside the valid range";
    case 0x8000000Eu: return L"A method was called at an unexpected time.";
    case 0x8000000Du: return L"An illegal state change was requested.";
    case 0x80000018u: return L"A delegate was assigned when not allowed.";
    case 0x80000013u: return L"The object has been closed.";
    case 0x800704C7u: return L"The operation was canceled by the user.";
    case 0x80070490u: return L"Element not found.";
    case 0x8007048Fu: return L"The device is not connected.";
    default: return L"";
    }
}
} // namespace

hresult_error::hresult_error(hresult code) : code_(code), message_(defaultMessage(code)) {
    // An unlisted code gets a generated text: 0x80071234 gives "Error 0x80071234", which fits the
    // 40-character buffer.
    if (message_.empty()) {
        wchar_t buf[40];
        std::swprintf(buf, 40, L"Error 0x%08X", static_cast<unsigned>(code.value));
        message_ = hstring(buf);
    }
}

// --- GUID -----------------------------------------------------------------------
namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

guid::guid(std::string_view text) {
    // Accepts the bare 36-character form, or that form wrapped in braces; a brace on one end only
    // is rejected.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        throw hresult_invalid_argument();
    std::uint8_t bytes[16];
    std::size_t pos = 0;
    // Reads 16 hex pairs from left to right, skipping the dash before the 5th, 7th, 9th and 11th
    // byte. The dash positions were checked above, so pos never overruns.
    for (auto& b : bytes) {
        if (text[pos] == '-')
            ++pos;
        int hi = hexDigit(text[pos]);
        int lo = hexDigit(text[pos + 1]);
        if (hi < 0 || lo < 0)
            throw hresult_invalid_argument();
        b = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    // The first three fields are packed big-endian from the text, so "01020304-..." gives Data1 =
    // 0x01020304; Data4 keeps the last eight bytes in text order.
    Data1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
    Data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
    Data3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i)
        Data4[i] = bytes[8 + i];
}

bool operator==(const guid& a, const guid& b) noexcept {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// Compares lexicographically over Data1, Data2, Data3 and then the Data4 bytes. Equal GUIDs
// compare false both ways, which is consistent with operator==.
bool operator<(const guid& a, const guid& b) noexcept {
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return a.Data4[i] < b.Data4[i];
    return false;
}

std::string guid_text(const guid& g) {
    char buf[40];
    // Produces lowercase text with no braces, 36 characters long; the parsing constructor reads it
    // back.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

namespace impl {
void post_to_runtime(std::function<void()> task) { sim::detail::Executor::instance().post(std::move(task)); }
bool is_runtime_thread() noexcept { return t_runtimeThread; }
} // namespace impl

} // namespace winrt

namespace winrt::Windows::Foundation::impl {
AsyncStateBase::AsyncStateBase() {
    // One process-wide counter for all async states; the atomic gives distinct ids, starting at 1,
    // even to states built concurrently.
    static std::atomic<std::uint32_t> next{1};
    id = next.fetch_add(1);
}
} // namespace winrt::Windows::Foundation::impl

// --- buffers ----------------------------------------------------------------------
namespace winrt::Windows::Storage::Streams {

void IBuffer::Length(std::uint32_t value) const {
    // The length may be set anywhere from 0 up to the allocated size.
    if (value > self().bytes.size())
        throw hresult_invalid_argument();
    self().length = value;
}

Buffer::Buffer(std::uint32_t capacity) {
    auto data = std::make_shared<impl::BufferData>();
    data->bytes.resize(capacity);
    impl_ = std::move(data);
}

DataWriter::DataWriter() = default;

void DataWriter::WriteByte(std::uint8_t value) { pending_.push_back(value); }

void DataWriter::WriteBytes(array_view<const std::uint8_t> values) {
    pending_.insert(pending_.end(), values.begin(), values.end());
}

IBuffer DataWriter::DetachBuffer() {
    auto data = std::make_shared<impl::BufferData>();
    data->bytes = std::move(pending_);
    data->length = static_cast<std::uint32_t>(data->bytes.size());
    // A moved-from vector has unspecified contents; clearing it lets the writer start again empty.
    pending_.clear();
    return IBuffer(std::move(data));
}

DataReader DataReader::FromBuffer(const IBuffer& buffer) {
    if (!buffer)
        throw hresult_error(E_POINTER, L"null buffer");
    return DataReader(buffer);
}

std::uint8_t DataReader::ReadByte() {
    // Reading past the end throws and leaves the position unchanged.
    if (position_ >= buffer_.Length())
        throw hresult_out_of_bounds();
    return buffer_.data()[position_++];
}

void DataReader::ReadBytes(array_view<std::uint8_t> into) {
    // The check runs before any copy, so an oversized request throws without consuming any bytes.
    if (into.size() > UnconsumedBufferLength())
        throw hresult_out_of_bounds();
    for (auto& b : into)
        b = buffer_.data()[position_++];
}

std::uint32_t DataReader::UnconsumedBufferLength() const { return buffer_.Length() - position_; }

} // namespace winrt::Windows::Storage::Streams

// --- executor ---------------------------------------------------------------------
namespace sim::detail {

namespace {
constexpr int kMaxWorkers = 64;
}

Executor& Executor::instance() {
    // Lives for the whole process, like the platform's thread pool: objects
    // of the facade may be released during static destruction.
    static Executor* executor = new Executor();
    return *executor;
}

// Call with mutex_ held. The new worker counts as idle before it runs, so posts that arrive before
// it is scheduled wake it instead of each starting another thread.
void Executor::startWorkerLocked() {
    ++threads_;
    ++idle_;
    started_.emplace_back([this] {
        markRuntimeThread("winrt-pool");
        worker();
    });
}

// Call with mutex_ held. timerRunning_ is set before the thread exists, so a concurrent post or
// schedule cannot start a second timer.
void Executor::startTimerLocked() {
    timerRunning_ = true;
    started_.emplace_back([this] {
        markRuntimeThread("winrt-timer");
        timer();
    });
}

void Executor::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // A worker starts only when none is idle and fewer than 64 exist; otherwise one waiting worker
    // is woken. While stopping, tasks still queue for the draining workers.
    if (idle_ == 0 && threads_ < kMaxWorkers && !stopping_) {
        startWorkerLocked();
    } else {
        workCv_.notify_one();
    }
    if (!timerRunning_ && !stopping_) {
        // Timers left by a stop fire again once the radio is used again.
        bool pending = false;
        {
            std::lock_guard timers(timerMutex_);
            pending = !timers_.empty();
        }
        if (pending) startTimerLocked();
    }
}

void Executor::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        workCv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) break;  // stopping, and nothing left to run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        --idle_;
        ++active_;
        // The task runs without mutex_, so it can post more work.
        lock.unlock();
        try {
            task();
        } catch (...) {
            // the pool survives a task that throws
        }
        // The task's captures are released before relocking, so destructors they trigger run
        // outside mutex_.
        task = nullptr;
        lock.lock();
        --active_;
        ++idle_;
        if (active_ == 0 && queue_.empty())
            idleCv_.notify_all();
    }
    --idle_;
    --threads_;
    endedCv_.notify_all();
}

bool Executor::waitIdle(Millis timeout) {
    std::unique_lock lock(mutex_);
    return idleCv_.wait_for(lock, timeout, [this] { return active_ == 0 && queue_.empty(); });
}

void Executor::schedule(Millis delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    {
        // timerMutex_ is nested inside mutex_, as everywhere else. The notify makes the timer
        // thread recompute its wait in case this entry is now the earliest.
        std::lock_guard timers(timerMutex_);
        timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
        timerCv_.notify_one();
    }
    if (!timerRunning_ && !stopping_) startTimerLocked();
}

bool Executor::stopThreads(Millis limit) {
    std::vector<sensor::OwnedThread> threads;
    bool ended = false;
    {
        std::unique_lock lock(mutex_);
        // Both stop flags are raised before any thread is woken, so every worker and the timer see
        // the stop when they wake.
        stopping_ = true;
        {
            std::lock_guard timers(timerMutex_);
            timerStop_ = true;
        }
        timerCv_.notify_all();
        workCv_.notify_all();
        ended = endedCv_.wait_for(lock, limit, [this] { return threads_ == 0 && !timerRunning_; });
        // Takes every thread handle, so the joins below run without mutex_, which the exiting
        // threads still need to count themselves out.
        threads.swap(started_);
    }
    for (auto& thread : threads) {
        // Threads are joined only when all of them ended in time, and the calling thread, for
        // example a stop from a pool task, is never joined. Any other thread is detached.
        if (ended && thread.get_id() != std::this_thread::get_id())
            thread.join();
        else
            thread.detach();
    }
    // Nothing starts again here (an unloading library must be left without
    // threads); the next post or schedule does.
    std::lock_guard lock(mutex_);
    // Clearing both flags re-arms the executor; threads start again only on a later post or
    // schedule.
    stopping_ = false;
    std::lock_guard timers(timerMutex_);
    timerStop_ = false;
    return ended;
}

void Executor::timer() {
    std::unique_lock lock(timerMutex_);
    for (;;) {
        // timerMutex_ is released before mutex_ is taken, which keeps the mutex_-then-timerMutex_
        // order that schedule and post use.
        if (timerStop_) {
            lock.unlock();
            std::lock_guard count(mutex_);
            timerRunning_ = false;
            endedCv_.notify_all();
            return;
        }
        if (timers_.empty()) {
            timerCv_.wait(lock);
            continue;
        }
        // timers_ is ordered by due time, so begin() is the earliest; entries with the same time
        // fire in insertion order.
        auto due = timers_.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            timerCv_.wait_until(lock, due);
            continue;
        }
        auto task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        // The task runs without timerMutex_, so it may call schedule, but a slow task delays every
        // later timer.
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;
        lock.lock();
    }
}

void Strand::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // running_ stays true from the moment a drain is posted until a drain finds the queue empty.
    // So each strand has at most one drain, and its tasks run in posting order.
    if (!running_) {
        running_ = true;
        // The captured shared_ptr keeps the strand alive until its queue is empty, even after its
        // owner lets go.
        Executor::instance().post([self = shared_from_this()] { self->drain(); });
    }
}

void Strand::drain() {
    std::function<void()> task;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
            running_ = false;
            return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
    }
    try {
        task();
    } catch (...) {
        // a throwing handler loses its own call only
    }
    task = nullptr;
    std::lock_guard lock(mutex_);
    // Rechecked under the lock. A task posted during the run started no drain, because running_
    // was still true, so this drain must post the next one.
    if (queue_.empty()) {
        running_ = false;
        return;
    }
    // one task per turn keeps the other strands moving
    Executor::instance().post([self = shared_from_this()] { self->drain(); });
}

std::int64_t nextToken() {
    static std::atomic<std::int64_t> next{1};
    return next.fetch_add(1);
}

void runAfter(Millis delay, std::function<void()> task) {
    // A delay of zero or less skips the timer. Otherwise the timer thread only posts the task to
    // the pool, so a 50 ms delay runs it on a worker about 50 ms later, never on the timer thread.
    if (delay.count() <= 0)
        Executor::instance().post(std::move(task));
    else
        Executor::instance().schedule(delay, [task = std::move(task)]() mutable {
            Executor::instance().post(std::move(task));
        });
}

Storage::Streams::IBuffer makeBuffer(const Bytes& bytes) {
    Storage::Streams::DataWriter writer;
    writer.WriteBytes(bytes);
    return writer.DetachBuffer();
}

Bytes bufferBytes(const Storage::Streams::IBuffer& buffer) {
    // A null buffer reads as no bytes. Otherwise only the first Length() bytes are copied, not the
    // whole capacity.
    if (!buffer)
        return {};
    return Bytes(buffer.data(), buffer.data() + buffer.Length());
}

} // namespace sim::detail
