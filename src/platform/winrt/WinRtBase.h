#pragma once
// Base types of the WinRT-shaped facade: strings, HRESULT errors, GUIDs, event
// tokens, handle semantics, async operations, collections, optional values,
// byte buffers, API presence queries and the apartment calls. Everything here
// is our own small stand-in for the runtime's language projection; the
// simulated radio (SimRadio.h) is what answers behind it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// HRESULT values and the apartment calls live at global scope, as on the
// platform, so backend code calls them unqualified.
using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000Bu);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000Eu);
inline constexpr HRESULT E_ILLEGAL_STATE_CHANGE = static_cast<HRESULT>(0x8000000Du);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018u);
inline constexpr HRESULT RO_E_CLOSED = static_cast<HRESULT>(0x80000013u);
inline constexpr HRESULT HRESULT_ERROR_CANCELLED = static_cast<HRESULT>(0x800704C7u);
inline constexpr HRESULT HRESULT_ERROR_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT HRESULT_ERROR_DEVICE_NOT_CONNECTED = static_cast<HRESULT>(0x8007048Fu);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

enum APTTYPE : std::int32_t {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};

enum APTTYPEQUALIFIER : std::int32_t {
    APTTYPEQUALIFIER_NONE = 0,
    APTTYPEQUALIFIER_IMPLICIT_MTA = 1,
};

enum RO_INIT_TYPE : std::int32_t {
    RO_INIT_SINGLETHREADED = 0,
    RO_INIT_MULTITHREADED = 1,
};

// Per-thread apartment state. A thread starts with none (CoGetApartmentType
// answers CO_E_NOTINITIALIZED); the radio's own threads are multithreaded.
// RoInitialize counts: a second call of the same kind gives S_FALSE, a call of
// the other kind RPC_E_CHANGED_MODE; RoUninitialize undoes one call.
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);
HRESULT RoInitialize(RO_INIT_TYPE type);
void RoUninitialize();

namespace winrt {

// ---------------------------------------------------------------------------
// Strings: UTF-16 text on the platform; here a wide string, converted from
// and to UTF-8 with to_hstring / to_string.
class hstring {
public:
    hstring() = default;
    hstring(const wchar_t* text) : text_(text ? text : L"") {}
    hstring(std::wstring_view text) : text_(text) {}
    hstring(std::wstring text) : text_(std::move(text)) {}

    const wchar_t* c_str() const noexcept { return text_.c_str(); }
    const wchar_t* data() const noexcept { return text_.data(); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    auto begin() const noexcept { return text_.begin(); }
    auto end() const noexcept { return text_.end(); }
    operator std::wstring_view() const noexcept { return text_; }
    const std::wstring& str() const noexcept { return text_; }

    friend bool operator==(const hstring& a, const hstring& b) { return a.text_ == b.text_; }
    friend bool operator==(const hstring& a, const wchar_t* b) { return a.text_ == (b ? b : L""); }
    friend auto operator<=>(const hstring& a, const hstring& b) { return a.text_ <=> b.text_; }

private:
    std::wstring text_;
};

hstring to_hstring(std::string_view utf8);
hstring to_hstring(std::int64_t value);
std::string to_string(std::wstring_view text);

// ---------------------------------------------------------------------------
// Errors
struct hresult {
    std::int32_t value = 0;
    constexpr hresult() = default;
    constexpr hresult(std::int32_t v) : value(v) {}
    constexpr operator std::int32_t() const { return value; }
};

// The runtime's error. Like the platform's projection it does not derive from
// std::exception: callers catch it by its own type.
class hresult_error {
public:
    hresult_error() = default;
    explicit hresult_error(hresult code);
    hresult_error(hresult code, hstring message) : code_(code), message_(std::move(message)) {}

    hresult code() const noexcept { return code_; }
    hstring message() const { return message_; }

private:
    hresult code_{E_FAIL};
    hstring message_;
};

struct hresult_illegal_method_call : hresult_error {
    hresult_illegal_method_call() : hresult_error(E_ILLEGAL_METHOD_CALL) {}
};
struct hresult_invalid_argument : hresult_error {
    hresult_invalid_argument() : hresult_error(E_INVALIDARG) {}
};
struct hresult_out_of_bounds : hresult_error {
    hresult_out_of_bounds() : hresult_error(E_BOUNDS) {}
};
struct hresult_no_interface : hresult_error {
    hresult_no_interface() : hresult_error(E_NOINTERFACE) {}
};
struct hresult_canceled : hresult_error {
    hresult_canceled() : hresult_error(HRESULT_ERROR_CANCELLED) {}
};
struct hresult_not_implemented : hresult_error {
    hresult_not_implemented() : hresult_error(E_NOTIMPL) {}
};

// ---------------------------------------------------------------------------
// GUID with the platform's field layout. Parses "xxxxxxxx-xxxx-xxxx-xxxx-
// xxxxxxxxxxxx" with or without braces, digits of either case.
struct guid {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    constexpr guid() = default;
    constexpr guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, const std::uint8_t (&d4)[8])
        : Data1(d1), Data2(d2), Data3(d3), Data4{d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]} {}
    // Throws hresult_invalid_argument on malformed text.
    explicit guid(std::string_view text);

    friend bool operator==(const guid& a, const guid& b) noexcept;
    friend bool operator<(const guid& a, const guid& b) noexcept;
};

// Lower-case 36-character text of a GUID (diagnostics and tests).
std::string guid_text(const guid& g);

// ---------------------------------------------------------------------------
// Event registration token; 0 means none.
struct event_token {
    std::int64_t value = 0;
    explicit operator bool() const noexcept { return value != 0; }
    friend bool operator==(const event_token& a, const event_token& b) noexcept { return a.value == b.value; }
};

template <class T>
using array_view = std::span<T>;

namespace impl {
// Handle semantics of runtime objects: a copyable reference that may be null.
// Calling a member on a null reference throws hresult_error(E_POINTER).
template <class Impl>
class Handle {
public:
    Handle() = default;
    Handle(std::nullptr_t) {}
    explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    friend bool operator==(const Handle& a, std::nullptr_t) noexcept { return a.impl_ == nullptr; }
    friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.impl_ == b.impl_; }

    const std::shared_ptr<Impl>& impl_ptr() const noexcept { return impl_; }

protected:
    Impl& self() const {
        if (!impl_)
            throw hresult_error(E_POINTER, L"method called on a null runtime object");
        return *impl_;
    }
    std::shared_ptr<Impl> impl_;
};

// Runs a task on one of the runtime's own threads (never the caller's).
void post_to_runtime(std::function<void()> task);
// True on a thread that belongs to the simulated runtime.
bool is_runtime_thread() noexcept;
} // namespace impl

} // namespace winrt

// ---------------------------------------------------------------------------
namespace winrt::Windows::Foundation {

class IInspectable {
public:
    IInspectable() = default;
    IInspectable(std::nullptr_t) {}
};

using DateTime = std::chrono::system_clock::time_point;
using TimeSpan = std::chrono::nanoseconds;

template <class TSender, class TArgs>
using TypedEventHandler = std::function<void(const TSender&, const TArgs&)>;

enum class AsyncStatus : std::int32_t {
    Started = 0,
    Completed = 1,
    Canceled = 2,
    Error = 3,
};

// Optional value (the platform's boxed reference). Value() of an empty one
// throws hresult_error(E_POINTER).
template <class T>
class IReference {
public:
    IReference() = default;
    IReference(std::nullptr_t) {}
    IReference(T value) : value_(std::move(value)) {}
    explicit operator bool() const noexcept { return value_.has_value(); }
    friend bool operator==(const IReference& a, std::nullptr_t) noexcept { return !a.value_; }
    T Value() const {
        if (!value_)
            throw hresult_error(E_POINTER, L"empty reference");
        return *value_;
    }

private:
    std::optional<T> value_;
};

template <class T>
class IAsyncOperation;

template <class T>
using AsyncOperationCompletedHandler = std::function<void(const IAsyncOperation<T>&, AsyncStatus)>;

namespace impl {
struct AsyncStateBase {
    std::mutex mutex;
    AsyncStatus status = AsyncStatus::Started;
    hresult_error error;
    bool handlerAssigned = false;
    bool closed = false;
    std::uint32_t id = 0;
    AsyncStateBase();
    virtual ~AsyncStateBase() = default;
    virtual bool cancelOp() = 0;
};

template <class T>
struct AsyncState : AsyncStateBase, std::enable_shared_from_this<AsyncState<T>> {
    std::optional<T> result;
    AsyncOperationCompletedHandler<T> handler;

    // Each finishing call returns false when the operation was already done.
    bool complete(T value);
    bool fail(hresult_error error);
    bool cancel();
    bool cancelOp() override { return cancel(); }

private:
    template <class Set>
    bool finish(AsyncStatus status, Set&& set);
};
} // namespace impl

// The status and control part shared by every asynchronous operation.
class IAsyncInfo {
public:
    IAsyncInfo() = default;
    IAsyncInfo(std::nullptr_t) {}
    explicit operator bool() const noexcept { return state_ != nullptr; }

    std::uint32_t Id() const { return state().id; }
    AsyncStatus Status() const {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        return s.status;
    }
    hresult ErrorCode() const {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        return s.status == AsyncStatus::Error ? s.error.code() : hresult{S_OK};
    }
    void Cancel() const { state().cancelOp(); }
    // Closing a running operation is an illegal state change, as on the platform.
    void Close() const {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.status == AsyncStatus::Started)
            throw hresult_error(E_ILLEGAL_STATE_CHANGE);
        s.closed = true;
    }

protected:
    explicit IAsyncInfo(std::shared_ptr<impl::AsyncStateBase> state) : state_(std::move(state)) {}
    impl::AsyncStateBase& state() const {
        if (!state_)
            throw hresult_error(E_POINTER, L"method called on a null async operation");
        return *state_;
    }
    std::shared_ptr<impl::AsyncStateBase> state_;
};

// An asynchronous operation with a result of type T.
// - Status(): Started until the operation finishes.
// - Completed(handler): may be assigned once (a second assignment throws
//   E_ILLEGAL_DELEGATE_ASSIGNMENT); the handler runs exactly once, on a
//   runtime thread, also when assigned after the operation finished.
// - GetResults(): the result when Completed; the operation's error when Error;
//   hresult_canceled when Canceled; E_ILLEGAL_METHOD_CALL while Started.
template <class T>
class IAsyncOperation : public IAsyncInfo {
public:
    IAsyncOperation() = default;
    IAsyncOperation(std::nullptr_t) {}
    explicit IAsyncOperation(std::shared_ptr<impl::AsyncState<T>> state)
        : IAsyncInfo(state), typed_(std::move(state)) {}

    void Completed(const AsyncOperationCompletedHandler<T>& handler) const;
    AsyncOperationCompletedHandler<T> Completed() const {
        std::lock_guard lock(typed().mutex);
        return typed().handler;
    }
    T GetResults() const;

    friend bool operator==(const IAsyncOperation& a, std::nullptr_t) noexcept { return a.typed_ == nullptr; }

    const std::shared_ptr<impl::AsyncState<T>>& state_ptr() const noexcept { return typed_; }

private:
    impl::AsyncState<T>& typed() const {
        if (!typed_)
            throw hresult_error(E_POINTER, L"method called on a null async operation");
        return *typed_;
    }
    std::shared_ptr<impl::AsyncState<T>> typed_;
};

// --- template bodies --------------------------------------------------------
namespace impl {
template <class T>
template <class Set>
bool AsyncState<T>::finish(AsyncStatus newStatus, Set&& set) {
    AsyncOperationCompletedHandler<T> h;
    {
        std::lock_guard lock(mutex);
        if (status != AsyncStatus::Started)
            return false;
        set();
        status = newStatus;
        h = std::move(handler);
        handler = nullptr;
    }
    if (h) {
        auto self = this->shared_from_this();
        winrt::impl::post_to_runtime([self, h = std::move(h), newStatus] {
            try {
                h(IAsyncOperation<T>(self), newStatus);
            } catch (...) {
                // the runtime swallows what a completion handler throws
            }
        });
    }
    return true;
}

template <class T>
bool AsyncState<T>::complete(T value) {
    return finish(AsyncStatus::Completed, [&] { result = std::move(value); });
}

template <class T>
bool AsyncState<T>::fail(hresult_error e) {
    return finish(AsyncStatus::Error, [&] { error = std::move(e); });
}

template <class T>
bool AsyncState<T>::cancel() {
    return finish(AsyncStatus::Canceled, [] {});
}
} // namespace impl

template <class T>
void IAsyncOperation<T>::Completed(const AsyncOperationCompletedHandler<T>& handler) const {
    auto& s = typed();
    AsyncStatus finished;
    {
        std::lock_guard lock(s.mutex);
        if (s.handlerAssigned)
            throw hresult_error(E_ILLEGAL_DELEGATE_ASSIGNMENT);
        s.handlerAssigned = true;
        if (s.status == AsyncStatus::Started) {
            s.handler = handler;
            return;
        }
        finished = s.status;
    }
    if (!handler)
        return;
    auto self = typed_;
    winrt::impl::post_to_runtime([self, handler, finished] {
        try {
            handler(IAsyncOperation<T>(self), finished);
        } catch (...) {
        }
    });
}

template <class T>
T IAsyncOperation<T>::GetResults() const {
    auto& s = typed();
    std::lock_guard lock(s.mutex);
    switch (s.status) {
    case AsyncStatus::Completed:
        return *s.result;
    case AsyncStatus::Error:
        throw s.error;
    case AsyncStatus::Canceled:
        throw hresult_canceled();
    case AsyncStatus::Started:
    default:
        throw hresult_illegal_method_call();
    }
}

} // namespace winrt::Windows::Foundation

// ---------------------------------------------------------------------------
namespace winrt::Windows::Foundation::Collections {

// Read-only list snapshot. GetAt out of range throws hresult_out_of_bounds.
template <class T>
class IVectorView {
public:
    IVectorView() = default;
    IVectorView(std::nullptr_t) {}
    explicit IVectorView(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}

    explicit operator bool() const noexcept { return items_ != nullptr; }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(list().size()); }
    T GetAt(std::uint32_t index) const {
        if (index >= list().size())
            throw hresult_out_of_bounds();
        return list()[index];
    }
    auto begin() const { return list().begin(); }
    auto end() const { return list().end(); }

private:
    const std::vector<T>& list() const {
        if (!items_)
            throw hresult_error(E_POINTER, L"method called on a null vector view");
        return *items_;
    }
    std::shared_ptr<const std::vector<T>> items_;
};

// Mutable list shared by reference, as the platform's vectors are.
template <class T>
class IVector {
public:
    IVector() : items_(std::make_shared<std::vector<T>>()) {}
    IVector(std::nullptr_t) {}
    explicit IVector(std::vector<T> items) : items_(std::make_shared<std::vector<T>>(std::move(items))) {}

    explicit operator bool() const noexcept { return items_ != nullptr; }
    std::uint32_t Size() const { return static_cast<std::uint32_t>(list().size()); }
    T GetAt(std::uint32_t index) const {
        if (index >= list().size())
            throw hresult_out_of_bounds();
        return list()[index];
    }
    void Append(T value) const { list().push_back(std::move(value)); }
    void Clear() const { list().clear(); }
    IVectorView<T> GetView() const { return IVectorView<T>(list()); }
    auto begin() const { return list().begin(); }
    auto end() const { return list().end(); }

private:
    std::vector<T>& list() const {
        if (!items_)
            throw hresult_error(E_POINTER, L"method called on a null vector");
        return *items_;
    }
    std::shared_ptr<std::vector<T>> items_;
};

} // namespace winrt::Windows::Foundation::Collections

// ---------------------------------------------------------------------------
namespace winrt::Windows::Foundation::Metadata {

// Presence of optional platform members. The simulated radio can mark
// methods absent (sim::Radio::setMethodPresent) or make the query fail.
class ApiInformation {
public:
    static bool IsMethodPresent(const hstring& typeName, const hstring& methodName);
    static bool IsTypePresent(const hstring& typeName);
};

} // namespace winrt::Windows::Foundation::Metadata

// ---------------------------------------------------------------------------
namespace winrt::Windows::Storage::Streams {

namespace impl {
struct BufferData {
    std::vector<std::uint8_t> bytes; // size() is the capacity
    std::uint32_t length = 0;
};
} // namespace impl

// A byte buffer: Length() valid bytes from data(); Capacity() bytes of storage.
class IBuffer : public winrt::impl::Handle<impl::BufferData> {
public:
    using Handle::Handle;
    std::uint32_t Length() const { return self().length; }
    void Length(std::uint32_t value) const;
    std::uint32_t Capacity() const { return static_cast<std::uint32_t>(self().bytes.size()); }
    std::uint8_t* data() const { return self().bytes.data(); }
};

class Buffer : public IBuffer {
public:
    explicit Buffer(std::uint32_t capacity);
};

// Collects bytes and hands them out as a buffer.
class DataWriter {
public:
    DataWriter();
    void WriteByte(std::uint8_t value);
    void WriteBytes(array_view<const std::uint8_t> values);
    std::uint32_t UnstoredBufferLength() const { return static_cast<std::uint32_t>(pending_.size()); }
    // Returns the written bytes as a new buffer and starts over empty.
    IBuffer DetachBuffer();

private:
    std::vector<std::uint8_t> pending_;
};

// Reads a buffer front to back; reading past the end throws E_BOUNDS.
class DataReader {
public:
    static DataReader FromBuffer(const IBuffer& buffer);
    std::uint8_t ReadByte();
    void ReadBytes(array_view<std::uint8_t> into);
    std::uint32_t UnconsumedBufferLength() const;

private:
    explicit DataReader(IBuffer buffer) : buffer_(std::move(buffer)) {}
    IBuffer buffer_;
    std::uint32_t position_ = 0;
};

} // namespace winrt::Windows::Storage::Streams
