/*
 * Defines the GATT data of the layer as pairs: plain Impl structs that hold the data, and copyable
 * handle classes that share one Impl through a shared_ptr. Backends build handles with the Wrapper
 * subclasses, which allocate and fill a fresh Impl; callers read through the base handle, whose
 * accessors return empty values or false when no Impl is set. Copies of a handle share the same
 * Impl.
 */
#pragma once
// GATT records handed out by the BLE layer: services, characteristics and
// descriptors as plain data, shared by copyable handles.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ByteArray.h"

namespace SensorBLE {

// These forward declarations let CharacteristicImpl and ServiceImpl hold vectors of the handle
// classes defined below.
class Characteristic;
class Descriptor;

struct DescriptorImpl {
    virtual ~DescriptorImpl() = default;
    std::string uuid;
};

struct CharacteristicImpl {
    virtual ~CharacteristicImpl() = default;
    std::string uuid;
    std::vector<Descriptor> descriptors;
    // The capability flags are bytes read as bools, so any nonzero value counts as true.
    std::uint8_t can_read = 0;
    std::uint8_t can_write_request = 0;
    std::uint8_t can_write_command = 0;
    std::uint8_t can_notify = 0;
    std::uint8_t can_indicate = 0;
};

// From a GATT discovery: characteristics and no data. From advertisement
// service data: data and no characteristics.
struct ServiceImpl {
    virtual ~ServiceImpl() = default;
    std::string uuid;
    dax::bytearray data;
    std::vector<Characteristic> characteristics;
};

class Descriptor {
public:
    Descriptor() = default;
    virtual ~Descriptor() = default;
    // A default-constructed handle has no Impl, so this and the other accessors return an empty
    // string, an empty list or false instead of throwing.
    std::string uuid() const { return _impl ? _impl->uuid : std::string(); }

protected:
    std::shared_ptr<DescriptorImpl> _impl;
};

class Characteristic {
public:
    Characteristic() = default;
    virtual ~Characteristic() = default;
    std::string uuid() const { return _impl ? _impl->uuid : std::string(); }
    // Returns a copy of the descriptor handles; the copies still share their Impls.
    std::vector<Descriptor> descriptors() const { return _impl ? _impl->descriptors : std::vector<Descriptor>(); }
    bool can_read() const { return _impl && _impl->can_read; }
    bool can_write_request() const { return _impl && _impl->can_write_request; }
    bool can_write_command() const { return _impl && _impl->can_write_command; }
    bool can_notify() const { return _impl && _impl->can_notify; }
    bool can_indicate() const { return _impl && _impl->can_indicate; }

protected:
    std::shared_ptr<CharacteristicImpl> _impl;
};

class Service {
public:
    Service() = default;
    virtual ~Service() = default;
    std::string uuid() const { return _impl ? _impl->uuid : std::string(); }
    // The bytes are copied out on each call.
    dax::bytearray data() const { return _impl ? _impl->data : dax::bytearray(); }
    std::vector<Characteristic> characteristics() const {
        return _impl ? _impl->characteristics : std::vector<Characteristic>();
    }

protected:
    std::shared_ptr<ServiceImpl> _impl;
};

// The Wrappers exist only to fill the protected _impl; they add no members, so storing one as its
// base keeps everything.
class DescriptorWrapper : public Descriptor {
public:
    explicit DescriptorWrapper(std::string uuid) {
        _impl = std::make_shared<DescriptorImpl>();
        _impl->uuid = std::move(uuid);
    }
};

class CharacteristicWrapper : public Characteristic {
public:
    CharacteristicWrapper(std::string uuid, std::vector<Descriptor> descriptors, bool can_read,
                          bool can_write_request, bool can_write_command, bool can_notify, bool can_indicate) {
        _impl = std::make_shared<CharacteristicImpl>();
        _impl->uuid = std::move(uuid);
        _impl->descriptors = std::move(descriptors);
        _impl->can_read = can_read;
        _impl->can_write_request = can_write_request;
        _impl->can_write_command = can_write_command;
        _impl->can_notify = can_notify;
        _impl->can_indicate = can_indicate;
    }
};

class ServiceWrapper : public Service {
public:
    // The data form leaves characteristics empty; the list form below leaves data empty.
    ServiceWrapper(std::string uuid, dax::bytearray data) {
        _impl = std::make_shared<ServiceImpl>();
        _impl->uuid = std::move(uuid);
        _impl->data = std::move(data);
    }
    ServiceWrapper(std::string uuid, std::vector<Characteristic> characteristics) {
        _impl = std::make_shared<ServiceImpl>();
        _impl->uuid = std::move(uuid);
        _impl->characteristics = std::move(characteristics);
    }
};

// True exactly for "0000ffd0-0000-1000-8000-00805f9b34fb", byte for byte.
bool matches_ffd0_service_uuid(const std::string& uuid);
// A list holding that one UUID text.
std::vector<std::string> ffd0_service_uuid_list();

}  // namespace SensorBLE
