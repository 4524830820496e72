// The simulated radio: devices, links, advertising, faults, and the control API.
#include <cstdio>
#include <stdexcept>

#include "SimCore.h"

namespace sim {

// Builds a 128-bit UUID by putting the 16-bit short value in the first field and fixed values in
// the others. addDevice uses it to make the 0x2902 descriptor UUID.
Uuid uuid16(std::uint16_t shortUuid) {
    return Uuid(shortUuid, 0x0000, 0x1000, {0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb});
}

// Accepts only the 17-character form of six two-digit hex pairs joined by colons, most significant
// pair first. For example, "00:00:00:00:01:02" parses to 0x0102 (258). Any other length, separator
// or non-hex pair throws std::invalid_argument.
std::uint64_t parseAddress(const std::string& text) {
    if (text.size() != 17)
        throw std::invalid_argument("bad address text: " + text);
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i) {
        // Pair i starts at offset 3*i, so the separator for pair i sits just before it, at 3*i-1.
        if (i > 0 && text[i * 3 - 1] != ':')
            throw std::invalid_argument("bad address text: " + text);
        auto pair = text.substr(i * 3, 2);
        char* end = nullptr;
        auto byte = std::strtoul(pair.c_str(), &end, 16);
        // strtoul must use both characters of the pair. A pair that stops early, such as "G1",
        // fails this check.
        if (end != pair.c_str() + 2)
            throw std::invalid_argument("bad address text: " + text);
        // Each pair shifts the earlier ones up one byte, so the first pair ends in bits 40-47.
        value = value << 8 | byte;
    }
    return value;
}

// Turns the low 48 bits back into the colon form with uppercase hex. The top 16 bits are ignored.
// For example, 0x0102 becomes "00:00:00:00:01:02", so a parse and format round trip gives
// uppercase text.
std::string formatAddress(std::uint64_t address) {
    // 17 characters plus the terminating NUL.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", unsigned(address >> 40 & 0xFF),
                  unsigned(address >> 32 & 0xFF), unsigned(address >> 24 & 0xFF), unsigned(address >> 16 & 0xFF),
                  unsigned(address >> 8 & 0xFF), unsigned(address & 0xFF));
    return buf;
}

Bytes bytesOf(const winrt::Windows::Storage::Streams::IBuffer& buffer) { return detail::bufferBytes(buffer); }

winrt::Windows::Storage::Streams::IBuffer bufferOf(const Bytes& bytes) { return detail::makeBuffer(bytes); }

// Each factory sets the kind and only the fields that kind reads. Other fields, such as count,
// keep their defaults.
Fault Fault::delayed(Millis delay) {
    Fault f;
    f.kind = Kind::Delay;
    f.delay = delay;
    return f;
}

Fault Fault::never() {
    Fault f;
    f.kind = Kind::Never;
    return f;
}

Fault Fault::withStatus(GattStatus status, Millis delay) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.delay = delay;
    return f;
}

Fault Fault::withError(HRESULT code, std::string message, Millis delay) {
    Fault f;
    f.kind = Kind::Error;
    // An empty message gives an error that carries only the HRESULT code.
    f.error = message.empty() ? winrt::hresult_error(code) : winrt::hresult_error(code, winrt::to_hstring(message));
    f.delay = delay;
    return f;
}

Fault Fault::dropLink(bool staysDown, Millis delay) {
    Fault f;
    f.kind = Kind::DropLink;
    f.staysDown = staysDown;
    f.delay = delay;
    return f;
}

Fault Fault::null(Millis delay) {
    Fault f;
    f.kind = Kind::Null;
    f.delay = delay;
    return f;
}

Fault Fault::held(std::shared_ptr<OperationHold> hold) {
    Fault f;
    f.kind = Kind::Hold;
    f.hold = std::move(hold);
    return f;
}

// Blocks until at least count operations have reached hold() or the timeout passes. Returns
// whether that count was reached.
bool OperationHold::waitHeld(int count, Millis timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
}

// Releasing is permanent: every parked continuation runs now, and any later hold() runs its
// continuation at once.
void OperationHold::release() {
    std::vector<std::function<void()>> resume;
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        // The continuations are swapped out and run after the lock is dropped. A continuation that
        // calls hold() again therefore cannot deadlock on mutex_.
        resume.swap(held_);
    }
    for (auto& r : resume)
        r();
}

// Counts the arrival and wakes waitHeld. Before release() the continuation is parked; after it,
// the continuation runs immediately, outside the lock.
void OperationHold::hold(std::function<void()> resume) {
    {
        std::lock_guard lock(mutex_);
        ++arrived_;
        cv_.notify_all();
        if (!released_) {
            held_.push_back(std::move(resume));
            return;
        }
    }
    resume();
}

namespace detail {

LeDeviceObj::~LeDeviceObj() {
    if (closed.load())
        return;
    // Releasing the last reference gives up the claim, like Close(). Posted:
    // this destructor may run anywhere, also under the core mutex.
    Executor::instance().post([address = address, instance = instance, id = id] {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        if (auto* dev = core.device(address, instance))
            core.releaseClaim(*dev, id, false);
    });
}

PreferredRequestObj::~PreferredRequestObj() {
    // An id of 0, or an already closed request, has nothing to withdraw.
    if (id == 0 || closed.load())
        return;
    // Posted for the same reason as the device object's release.
    Executor::instance().post([address = address, instance = instance, id = id, link = link] {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        core.withdrawPreference(address, instance, id, link);
    });
}

// Acts only if this request is still the device's current preference. The parameters are reset
// only when the link is still the same connection it was made on, which is compared through the
// connects counter.
void Core::withdrawPreference(std::uint64_t address, std::uint64_t inst, std::uint64_t id, int link) {
    auto* d = device(address, inst);
    if (!d || d->preference != id)
        return;
    d->preference = 0;
    if (d->linkUp && d->connects == link)
        d->params = d->config.connectionParameters;
}

// Returns the first match in service order, so a UUID repeated across services always resolves to
// the earliest one. The pointer stays valid only while the services vector is not changed.
CharState* DeviceState::findChar(const winrt::guid& uuid) {
    for (auto& s : services)
        for (auto& c : s.characteristics)
            if (c.uuid == uuid)
                return &c;
    return nullptr;
}

CharState* DeviceState::findCharByHandle(std::uint16_t handle) {
    for (auto& s : services)
        for (auto& c : s.characteristics)
            if (c.handle == handle)
                return &c;
    return nullptr;
}

// When owner is given, it receives the characteristic that holds the matching descriptor.
DescState* DeviceState::findDescByHandle(std::uint16_t handle, CharState** owner) {
    for (auto& s : services)
        for (auto& c : s.characteristics)
            for (auto& d : c.descriptors)
                if (d.handle == handle) {
                    if (owner)
                        *owner = &c;
                    return &d;
                }
    return nullptr;
}

Core& Core::instance() {
    // Never destroyed: facade objects may outlive static destruction order.
    static Core* core = new Core();
    return *core;
}

// The core starts with one default adapter, so connections and advertising work without any setup.
Core::Core() { adapters.push_back(Radio::defaultAdapter()); }

// Scans newest first, so the most recently injected matching fault takes precedence. A scope field
// that is set must equal the given value, and an unset one matches anything. A positive count is
// used up one call at a time, and the entry is removed when it reaches zero. A count that is not
// positive is never used up. The returned copy carries the count from before the decrement.
std::optional<Fault> Core::takeFault(Op op, std::optional<std::uint64_t> address, std::optional<winrt::guid> uuid) {
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
        if (it->op != op)
            continue;
        if (it->scope.address && (!address || *it->scope.address != *address))
            continue;
        if (it->scope.uuid && (!uuid || !(*it->scope.uuid == *uuid)))
            continue;
        Fault f = it->fault;
        if (it->fault.count > 0 && --it->fault.count == 0)
            faults.erase(std::next(it).base());
        return f;
    }
    return std::nullopt;
}

// Only Error and DropLink faults act synchronously. Any other matched kind is still used up here
// but has no effect. A DropLink without an address is used up and does nothing.
void Core::syncFault(Op op, std::optional<std::uint64_t> address, std::optional<winrt::guid> uuid) {
    auto f = takeFault(op, address, uuid);
    if (f && f->kind == Fault::Kind::Error)
        throw f->error;
    if (f && f->kind == Fault::Kind::DropLink && address) {
        dropLinkFault(*address, f->staysDown);
        throw winrt::hresult_error(HRESULT_ERROR_DEVICE_NOT_CONNECTED);
    }
}

void Core::dropLinkFault(std::uint64_t address, bool staysDown) {
    if (auto* d = device(address)) {
        // With staysDown, the device stays unreachable, so canConnect refuses reconnection until
        // setReachable(true).
        if (staysDown)
            d->reachable = false;
        linkDown(*d);
    }
}

// An inst of 0 matches whatever instance is current. A nonzero inst must match, so handles to a
// device that was removed or re-added get nullptr.
DeviceState* Core::device(std::uint64_t address, std::uint64_t inst) {
    auto it = devices.find(address);
    if (it == devices.end() || (inst != 0 && it->second->instance != inst))
        return nullptr;
    return it->second.get();
}

DeviceState* Core::device(std::uint64_t address) { return device(address, 0); }

bool Core::canConnect(const DeviceState& dev) const {
    return radioOn && !adapters.empty() && dev.reachable && dev.config.connectable;
}

// An open claimant registers its claim even when the link is already up. A new link is opened only
// for an open claimant when canConnect allows it.
bool Core::ensureLink(DeviceState& dev, const std::shared_ptr<LeDeviceObj>& claimant) {
    bool open = claimant && !claimant->closed.load();
    if (open)
        dev.claims.insert(claimant->id);
    if (dev.linkUp)
        return true;
    if (!open || !canConnect(dev))
        return false;
    linkUp(dev);
    return true;
}

void Core::linkUp(DeviceState& dev) {
    if (dev.linkUp)
        return;
    dev.linkUp = true;
    // connects counts link-up transitions, which connectCount reports. Bumping drop voids any
    // delayed disconnect scheduled by releaseClaim.
    ++dev.connects;
    ++dev.drop;
    // Each new connection starts from the configured parameters, dropping any earlier preference
    // or override.
    dev.params = dev.config.connectionParameters;
    postStatusEvents(dev);
    if (auto b = dev.behaviour)
        dev.strand->post([b] { b->onConnectionChanged(true); });
}

void Core::linkDown(DeviceState& dev) {
    if (!dev.linkUp)
        return;
    dev.linkUp = false;
    // Dropping the link clears every subscription. The behaviour first hears each cleared UUID
    // with a value of 0, then the connection change.
    std::vector<winrt::guid> cleared;
    for (auto& s : dev.services)
        for (auto& c : s.characteristics)
            if (c.cccd != 0) {
                c.cccd = 0;
                cleared.push_back(c.uuid);
            }
    postStatusEvents(dev);
    if (auto b = dev.behaviour)
        dev.strand->post([b, cleared] {
            for (auto& uuid : cleared) {
                // A throwing onSubscribe is swallowed so that the remaining UUIDs and
                // onConnectionChanged(false) are still delivered.
                try {
                    b->onSubscribe(uuid, 0);
                } catch (...) {
                }
            }
            b->onConnectionChanged(false);
        });
}

// The link stays up while any claim remains. With honourCloseFault, a DeviceClose fault can keep
// the link open forever (Never) or replace disconnectDelay with its own delay.
void Core::releaseClaim(DeviceState& dev, std::uint64_t objectId, bool honourCloseFault) {
    dev.claims.erase(objectId);
    if (!dev.claims.empty() || !dev.linkUp)
        return;
    Millis delay = disconnectDelay;
    if (honourCloseFault) {
        if (auto f = takeFault(Op::DeviceClose, dev.config.address, std::nullopt)) {
            if (f->kind == Fault::Kind::Never)
                return;
            delay = f->delay;
        }
    }
    // A zero or negative delay drops the link at once.
    if (delay.count() <= 0) {
        linkDown(dev);
        return;
    }
    // The scheduled drop goes ahead only if drop is unchanged and no claim came back. A reconnect,
    // or a later release, bumps drop and voids it. For example, release at gen 5, then linkUp
    // raises drop to 6, and the task skips.
    auto gen = ++dev.drop;
    Executor::instance().schedule(delay, [address = dev.config.address, inst = dev.instance, gen] {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        auto* d = core.device(address, inst);
        if (d && d->drop == gen && d->claims.empty())
            core.linkDown(*d);
    });
}

void Core::postStatusEvents(DeviceState& dev) {
    auto& objs = dev.objects;
    // Weak references to facade objects that have died are pruned here.
    for (auto it = objs.begin(); it != objs.end();) {
        auto obj = it->lock();
        if (!obj) {
            it = objs.erase(it);
            continue;
        }
        // moved in: the object (and the handlers it holds) may go with the
        // task, never here under the core mutex
        dev.linkStrand->post([obj = std::move(obj)] {
            for (auto& h : obj->statusHandlers.snapshot()) {
                try {
                    h(BluetoothLEDevice(obj), wf::IInspectable{});
                } catch (...) {
                    // the event source survives a throwing handler
                }
            }
        });
        ++it;
    }
}

void Core::advertise(DeviceState& dev, const std::vector<std::shared_ptr<WatcherObj>>& to) {
    // Nothing is delivered while the radio is off, there are no adapters, the device is
    // unreachable or advertising is disabled.
    if (to.empty() || !radioOn || adapters.empty() || !dev.reachable || !dev.config.advertising)
        return;
    const auto& ad = dev.config.advertisement;
    // All watchers share one timestamp per advertising round.
    auto now = std::chrono::system_clock::now();
    for (auto& w : to) {
        // Each watcher gets its own advertisement object.
        auto adObj = std::make_shared<AdvertisementObj>();
        adObj->localName = winrt::to_hstring(ad.name);
        // The name goes into a Complete Local Name section (type 0x09), and only when non-empty.
        if (!ad.name.empty())
            adObj->dataSections.Append(BluetoothLEAdvertisementDataSection(
                0x09, makeBuffer(Bytes(ad.name.begin(), ad.name.end()))));
        // The Tx Power Level section (type 0x0A) holds one byte, so a negative power wraps: -8
        // becomes 0xF8.
        if (ad.txPower)
            adObj->dataSections.Append(BluetoothLEAdvertisementDataSection(
                0x0A, makeBuffer(Bytes{static_cast<std::uint8_t>(*ad.txPower)})));
        for (auto& [company, data] : ad.manufacturerData) {
            adObj->manufacturerData.Append(BluetoothLEManufacturerData(company, makeBuffer(data)));
            // The manufacturer section (type 0xFF) starts with the company id, low byte first. For
            // example, 0x1234 becomes 0x34, 0x12, followed by the data.
            Bytes raw(2 + data.size());
            raw[0] = static_cast<std::uint8_t>(company & 0xFF);
            raw[1] = static_cast<std::uint8_t>(company >> 8);
            std::copy(data.begin(), data.end(), raw.begin() + 2);
            adObj->dataSections.Append(BluetoothLEAdvertisementDataSection(0xFF, makeBuffer(raw)));
        }
        for (auto& [type, data] : ad.dataSections)
            adObj->dataSections.Append(BluetoothLEAdvertisementDataSection(type, makeBuffer(data)));
        for (auto& uuid : ad.serviceUuids)
            adObj->serviceUuids.Append(uuid);

        auto args = std::make_shared<ReceivedArgsObj>();
        args->address = dev.config.address;
        args->addressType = dev.config.addressType;
        args->rssi = ad.rssi;
        args->txPower = ad.txPower;
        args->connectable = dev.config.connectable;
        // Copied from the core setting when the advertisement is built, so a later
        // setReceivedArgsV2 does not change events that are already queued.
        args->v2 = receivedArgsV2;
        args->advertisement = BluetoothLEAdvertisement(adObj);
        args->timestamp = now;
        // Handlers run on the watcher's strand without the core mutex. A throwing handler does not
        // stop the ones after it.
        w->strand->post([w, args] {
            BluetoothLEAdvertisementReceivedEventArgs eventArgs(args);
            auto sender = w->handle();
            for (auto& h : w->received.snapshot()) {
                try {
                    h(sender, eventArgs);
                } catch (...) {
                }
            }
        });
    }
}

// Returns strong references to the registered watchers and prunes expired entries along the way.
// Callers must hold core.mutex.
std::vector<std::shared_ptr<WatcherObj>> Core::startedWatchers() {
    std::vector<std::shared_ptr<WatcherObj>> out;
    for (auto it = watchers.begin(); it != watchers.end();) {
        if (auto w = it->lock()) {
            out.push_back(std::move(w));
            ++it;
        } else {
            it = watchers.erase(it);
        }
    }
    return out;
}

void Core::stopWatcher(WatcherObj& w, BluetoothError error) {
    using S = BluetoothLEAdvertisementWatcherStatus;
    // Only a Started or Stopping watcher is stopped, so repeated calls raise the Stopped event
    // once. Success gives Stopped, and any other error gives Aborted.
    if (w.status != S::Started && w.status != S::Stopping)
        return;
    w.status = error == BluetoothError::Success ? S::Stopped : S::Aborted;
    // The run counter is bumped, and this watcher and any expired entries are removed from the
    // list.
    ++w.run;
    for (auto it = watchers.begin(); it != watchers.end();) {
        auto p = it->lock();
        if (!p || p.get() == &w)
            it = watchers.erase(it);
        else
            ++it;
    }
    // shared_from_this keeps the watcher alive until its Stopped handlers have run on its strand.
    auto self = w.shared_from_this();
    w.strand->post([self, error] {
        BluetoothLEAdvertisementWatcherStoppedEventArgs args(error);
        auto sender = self->handle();
        for (auto& h : self->stopped.snapshot()) {
            try {
                h(sender, args);
            } catch (...) {
            }
        }
    });
}

void Core::scheduleTick(DeviceState& dev) {
    // The generation number cancels earlier chains: a pending tick whose generation is stale
    // returns without rescheduling. Removal and reset bump tick the same way.
    auto gen = ++dev.tick;
    // An interval that is not positive falls back to 100 ms.
    auto interval = dev.config.advertisingInterval.count() > 0 ? dev.config.advertisingInterval : Millis{100};
    Executor::instance().schedule(interval, [address = dev.config.address, inst = dev.instance, gen] {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        auto* d = core.device(address, inst);
        if (!d || d->tick != gen)
            return;
        core.advertise(*d, core.startedWatchers());
        // Each live tick advertises once and then schedules the next one.
        core.scheduleTick(*d);
    });
}

bool Core::pushValue(std::uint64_t address, std::uint64_t inst, const winrt::guid& uuid, const Bytes& value,
                     bool indication) {
    auto* dev = device(address, inst);
    if (!dev || !dev->linkUp)
        return false;
    auto* ch = dev->findChar(uuid);
    // In cccd, bit 1 enables notifications and bit 2 enables indications. A value is sent only
    // when the matching bit is set and the link is up.
    if (!ch || !(ch->cccd & (indication ? 2 : 1)))
        return false;
    // Values are cut to mtu - 3 bytes. For example, mtu 23 allows 20 bytes, and an mtu of 3 or
    // less sends an empty value.
    std::size_t cut = dev->config.mtu > 3 ? dev->config.mtu - 3u : 0u;
    Bytes bytes(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(std::min(cut, value.size())));
    // The registrations are snapshotted so that handlers run on the characteristic's strand
    // without the core mutex. The result is true even when no registration exists.
    std::vector<std::pair<std::shared_ptr<CharacteristicObj>, ValueHandler>> targets;
    for (auto& r : ch->registrations)
        targets.emplace_back(r.sender, r.handler);
    auto stamp = std::chrono::system_clock::now();
    ch->strand->post([targets = std::move(targets), bytes = std::move(bytes), stamp] {
        for (auto& [sender, handler] : targets) {
            try {
                handler(GattCharacteristic(sender), GattValueChangedEventArgs(makeBuffer(bytes), stamp));
            } catch (...) {
                // that one value is lost; the registration stays
            }
        }
    });
    return true;
}

// Callers must hold core.mutex. Registrations and the device state are moved into grave so that
// their destructors run after the caller releases the lock.
void Core::removeDeviceLocked(std::uint64_t address, Graveyard& grave) {
    auto it = devices.find(address);
    if (it == devices.end())
        return;
    auto& dev = *it->second;
    // linkDown delivers the usual status and behaviour events before the device goes away.
    linkDown(dev);
    // Bumping tick ends the advertising chain.
    ++dev.tick;
    if (auto b = dev.behaviour)
        dev.strand->post([b] { b->onDetach(); });
    for (auto& s : dev.services)
        for (auto& c : s.characteristics)
            for (auto& r : c.registrations)
                grave.registrations.push_back(std::move(r));
    grave.objects.push_back(it->second);
    devices.erase(it);
}

} // namespace detail

// --- DevicePort ---------------------------------------------------------------------
using detail::Core;

// The port is bound to one device instance. After the device is removed or re-added, these calls
// find nothing, and notify returns false.
bool DevicePort::notify(const Uuid& characteristic, const Bytes& value) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.pushValue(address_, instance_, characteristic, value, false);
}

bool DevicePort::indicate(const Uuid& characteristic, const Bytes& value) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.pushValue(address_, instance_, characteristic, value, true);
}

bool DevicePort::isConnected() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address_, instance_);
    return d && d->linkUp;
}

// Returns 0 when the device or characteristic is missing, which looks the same as an unsubscribed
// characteristic.
std::uint16_t DevicePort::cccd(const Uuid& characteristic) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address_, instance_);
    auto* c = d ? d->findChar(characteristic) : nullptr;
    return c ? c->cccd : 0;
}

std::uint16_t DevicePort::mtu() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address_, instance_);
    return d ? d->config.mtu : 0;
}

// A missing device or characteristic is ignored silently. No value-changed event is raised.
void DevicePort::setValue(const Uuid& characteristic, const Bytes& value) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address_, instance_);
    if (auto* c = d ? d->findChar(characteristic) : nullptr)
        c->value = value;
}

// Unlike a DropLink fault, this leaves the device reachable, so it can reconnect.
void DevicePort::dropLink() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    if (auto* d = core.device(address_, instance_))
        core.linkDown(*d);
}

// --- Radio --------------------------------------------------------------------------
Radio& Radio::instance() {
    static Radio radio;
    // Forces the core singleton into existence along with the radio.
    Core::instance();
    return radio;
}

AdapterConfig Radio::defaultAdapter() {
    return AdapterConfig{"\\\\?\\SIMBT#HCI0#1", "Simulated Bluetooth Adapter", 0x00C0FFEE0001ull};
}

// Returns the simulation to its defaults. Links are marked down without linkDown, so no status or
// subscribe events reach the old users. The tick and drop bumps cancel scheduled advertising and
// delayed disconnects.
void Radio::reset() {
    detail::Graveyard grave;
    {
        auto& core = Core::instance();
        std::lock_guard lock(core.mutex);
        for (auto& [address, dev] : core.devices) {
            dev->linkUp = false; // quietly: the previous users are gone
            ++dev->tick;
            ++dev->drop;
            if (auto b = dev->behaviour)
                dev->strand->post([b] { b->onDetach(); });
            for (auto& s : dev->services)
                for (auto& c : s.characteristics)
                    for (auto& r : c.registrations)
                        grave.registrations.push_back(std::move(r));
            grave.objects.push_back(dev);
        }
        core.devices.clear();
        for (auto& w : core.startedWatchers()) {
            // Watchers are set to Stopped without raising a Stopped event.
            w->status = winrt::Windows::Devices::Bluetooth::Advertisement::BluetoothLEAdvertisementWatcherStatus::Stopped;
            ++w->run;
            grave.objects.push_back(w);
        }
        core.watchers.clear();
        core.faults.clear();
        core.absentMethods.clear();
        core.receivedArgsV2 = true;
        core.watcherAutoStop.reset();
        core.watcherStopDelay = Millis{0};
        core.disconnectDelay = Millis{0};
        core.radioOn = true;
        core.adapters = {defaultAdapter()};
    }
    // Objects collected in the graveyard are destroyed here, outside the lock. waitIdle then gives
    // posted tasks, such as onDetach, up to two seconds to finish, and its result is ignored.
    grave = {};
    waitIdle(Millis{2000});
}

bool Radio::waitIdle(Millis timeout) { return detail::Executor::instance().waitIdle(timeout); }

bool Radio::stopThreads(Millis timeout) { return detail::Executor::instance().stopThreads(timeout); }

// An adapter with an existing id replaces that entry instead of adding a duplicate.
void Radio::addAdapter(const AdapterConfig& adapter) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    for (auto& a : core.adapters)
        if (a.id == adapter.id) {
            a = adapter;
            return;
        }
    core.adapters.push_back(adapter);
}

namespace {
// Drops every link and aborts every started watcher with RadioNotAvailable.
void radioLost(Core& core) {
    for (auto& [address, dev] : core.devices)
        core.linkDown(*dev);
    for (auto& w : core.startedWatchers())
        core.stopWatcher(*w, BluetoothError::RadioNotAvailable);
}
} // namespace

// Only removing the last adapter counts as losing the radio.
bool Radio::removeAdapter(const std::string& id) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    for (auto it = core.adapters.begin(); it != core.adapters.end(); ++it)
        if (it->id == id) {
            core.adapters.erase(it);
            if (core.adapters.empty())
                radioLost(core);
            return true;
        }
    return false;
}

std::vector<AdapterConfig> Radio::adapters() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.adapters;
}

// Turning the radio back on restores neither links nor watchers.
void Radio::setRadioOn(bool on) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.radioOn = on;
    if (!on)
        radioLost(core);
}

bool Radio::radioOn() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.radioOn;
}

// Replaces any device at the same address. The new instance number makes old handles and ports
// stale.
void Radio::addDevice(const DeviceConfig& config) {
    detail::Graveyard grave;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.removeDeviceLocked(config.address, grave);
    auto dev = std::make_shared<detail::DeviceState>();
    dev->config = config;
    dev->instance = core.nextInstance++;
    dev->params = config.connectionParameters;
    // Handles are numbered from 1. For each characteristic, a declaration handle comes before the
    // value handle, then the 0x2902 descriptor if it can notify or indicate, then its own
    // descriptors. For example, one service with one notifying characteristic and one descriptor
    // uses handles 1 to 5.
    std::uint16_t handle = 1;
    for (auto& s : config.services) {
        detail::ServiceState ss;
        ss.uuid = s.uuid;
        ss.handle = handle++;
        for (auto& c : s.characteristics) {
            detail::CharState cs;
            cs.uuid = c.uuid;
            ++handle; // declaration
            cs.handle = handle++;
            cs.properties = c.properties;
            cs.value = c.value;
            if (c.properties & (Prop::Notify | Prop::Indicate))
                cs.descriptors.push_back(detail::DescState{uuid16(0x2902), handle++, {}, true});
            for (auto& d : c.descriptors)
                cs.descriptors.push_back(detail::DescState{d.uuid, handle++, d.value, false});
            ss.characteristics.push_back(std::move(cs));
        }
        dev->services.push_back(std::move(ss));
    }
    core.devices[config.address] = dev;
    // Starts the periodic advertising chain and also advertises once right away to watchers
    // already running.
    core.scheduleTick(*dev);
    core.advertise(*dev, core.startedWatchers());
    // grave is released after the lock: declared before it
    (void)grave;
}

bool Radio::removeDevice(std::uint64_t address) {
    detail::Graveyard grave;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    // Reports whether a device existed before removal.
    bool had = core.devices.count(address) != 0;
    core.removeDeviceLocked(address, grave);
    return had;
}

bool Radio::hasDevice(std::uint64_t address) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.devices.count(address) != 0;
}

namespace {
// Runs f under the core mutex on whatever instance is current at the address. Throws
// std::invalid_argument when no device is there.
template <class F>
auto withDevice(std::uint64_t address, F&& f) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* dev = core.device(address);
    if (!dev)
        throw std::invalid_argument("no simulated device " + formatAddress(address));
    return f(core, *dev);
}
} // namespace

void Radio::setAdvertisement(std::uint64_t address, const Advertisement& advertisement) {
    // The new advertisement is used from the next tick or advertiseNow call.
    withDevice(address, [&](Core&, detail::DeviceState& d) { d.config.advertisement = advertisement; });
}

void Radio::setAdvertising(std::uint64_t address, bool advertising) {
    // The tick chain keeps running. advertise checks this flag on each tick.
    withDevice(address, [&](Core&, detail::DeviceState& d) { d.config.advertising = advertising; });
}

void Radio::setAdvertisingInterval(std::uint64_t address, Millis interval) {
    withDevice(address, [&](Core& core, detail::DeviceState& d) {
        d.config.advertisingInterval = interval;
        // Restarts the chain, so the next advertisement comes one new interval from now.
        core.scheduleTick(d);
    });
}

void Radio::advertiseNow(std::uint64_t address) {
    withDevice(address, [&](Core& core, detail::DeviceState& d) { core.advertise(d, core.startedWatchers()); });
}

void Radio::setConnectable(std::uint64_t address, bool connectable) {
    // Affects only new connections. A link that is already up stays up.
    withDevice(address, [&](Core&, detail::DeviceState& d) { d.config.connectable = connectable; });
}

void Radio::setReachable(std::uint64_t address, bool reachable) {
    withDevice(address, [&](Core& core, detail::DeviceState& d) {
        d.reachable = reachable;
        // Becoming reachable again does not reconnect by itself.
        if (!reachable)
            core.linkDown(d);
    });
}

void Radio::setBehaviour(std::uint64_t address, std::shared_ptr<DeviceBehaviour> behaviour) {
    withDevice(address, [&](Core&, detail::DeviceState& d) {
        auto old = d.behaviour;
        d.behaviour = behaviour;
        DevicePort port(d.config.address, d.instance);
        // Both calls run in order on the device strand, so the old behaviour is detached before
        // the new one is attached.
        d.strand->post([old, behaviour, port] {
            if (old)
                old->onDetach();
            if (behaviour)
                behaviour->onAttach(port);
        });
    });
}

bool Radio::isConnected(std::uint64_t address) const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    auto* d = core.device(address);
    return d && d->linkUp;
}

void Radio::dropLink(std::uint64_t address) {
    withDevice(address, [&](Core& core, detail::DeviceState& d) { core.linkDown(d); });
}

int Radio::connectCount(std::uint64_t address) const {
    return withDevice(address, [&](Core&, detail::DeviceState& d) { return d.connects; });
}

void Radio::setMtu(std::uint64_t address, std::uint16_t mtu) {
    withDevice(address, [&](Core&, detail::DeviceState& d) { d.config.mtu = mtu; });
}

ConnectionParameters Radio::connectionParameters(std::uint64_t address) const {
    return withDevice(address, [&](Core&, detail::DeviceState& d) { return d.params; });
}

void Radio::setConnectionParameters(std::uint64_t address, const ConnectionParameters& parameters) {
    // This override lasts only until the next linkUp, which resets the parameters to the
    // configured values.
    withDevice(address, [&](Core&, detail::DeviceState& d) { d.params = parameters; });
}

void Radio::setDisconnectDelay(Millis delay) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    // releaseClaim uses this delay when no DeviceClose fault supplies one.
    core.disconnectDelay = delay;
}

namespace {
// Throws std::invalid_argument when the device has no characteristic with that UUID.
detail::CharState& charOf(detail::DeviceState& d, const Uuid& uuid) {
    auto* c = d.findChar(uuid);
    if (!c)
        throw std::invalid_argument("no characteristic " + winrt::guid_text(uuid));
    return *c;
}
} // namespace

Bytes Radio::value(std::uint64_t address, const Uuid& characteristic) const {
    return withDevice(address, [&](Core&, detail::DeviceState& d) { return charOf(d, characteristic).value; });
}

void Radio::setValue(std::uint64_t address, const Uuid& characteristic, const Bytes& value) {
    withDevice(address, [&](Core&, detail::DeviceState& d) { charOf(d, characteristic).value = value; });
}

std::uint16_t Radio::cccd(std::uint64_t address, const Uuid& characteristic) const {
    return withDevice(address, [&](Core&, detail::DeviceState& d) { return charOf(d, characteristic).cccd; });
}

std::vector<Bytes> Radio::writes(std::uint64_t address, const Uuid& characteristic) const {
    // Returns a copy of the recorded writes.
    return withDevice(address, [&](Core&, detail::DeviceState& d) { return charOf(d, characteristic).writes; });
}

bool Radio::notify(std::uint64_t address, const Uuid& characteristic, const Bytes& value) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    // An instance of 0 targets whichever device is currently at the address.
    return core.pushValue(address, 0, characteristic, value, false);
}

bool Radio::indicate(std::uint64_t address, const Uuid& characteristic, const Bytes& value) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return core.pushValue(address, 0, characteristic, value, true);
}

void Radio::injectFault(Op op, const Fault& fault, const FaultScope& scope) {
    // A fault with a count of 0 would never fire, so it is not stored.
    if (fault.count == 0)
        return;
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.faults.push_back(detail::FaultEntry{op, fault, scope});
}

void Radio::clearFaults() {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.faults.clear();
}

void Radio::setMethodPresent(const std::string& typeName, const std::string& methodName, bool present) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    // Absent methods are tracked as pairs of type name and method name.
    if (present)
        core.absentMethods.erase({typeName, methodName});
    else
        core.absentMethods.insert({typeName, methodName});
}

void Radio::setReceivedArgsV2(bool offered) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.receivedArgsV2 = offered;
}

void Radio::setWatcherAutoStop(std::optional<Millis> after) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.watcherAutoStop = after;
}

void Radio::setWatcherStopDelay(Millis delay) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    core.watcherStopDelay = delay;
}

// Passing Success makes the watchers Stopped instead of Aborted.
void Radio::abortWatchers(BluetoothError error) {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    for (auto& w : core.startedWatchers())
        core.stopWatcher(*w, error);
}

// Counting also prunes expired watcher entries.
int Radio::startedWatchers() const {
    auto& core = Core::instance();
    std::lock_guard lock(core.mutex);
    return static_cast<int>(core.startedWatchers().size());
}

} // namespace sim
