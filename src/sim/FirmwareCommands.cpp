// The device's command processor: every command of the catalogue, with the
// reply layouts the host's parsers expect, and the per-command behaviour knobs.
#include "FirmwareImpl.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// Status codes the switch itself produces; a behaviour knob can still force any byte into the
// status position.
constexpr std::uint8_t kSuccess = 0;
constexpr std::uint8_t kNotSupport = 1;
constexpr std::uint8_t kBadParam = 2;
constexpr std::uint8_t kFailed = 3;

// Outcome of one command before the knobs rewrite it and it is split into messages.
struct Reply {
    std::uint8_t status = kSuccess;
    Bytes payload;
    bool dropLinkAfter = false; // power-off and reset end the link after answering
};

Reply status(std::uint8_t s)
{
    return Reply{s, {}, false};
}

Reply text(const std::string& s)
{
    return Reply{kSuccess, Bytes(s.begin(), s.end()), false};
}

// Reads `width` bytes little-endian from `at`; every caller checks the request length first. Bytes
// 0xE8 0x03 at 1 with width 2 give 1000.
std::uint64_t readLe(const Bytes& b, std::size_t at, int width)
{
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

using RateTable = std::initializer_list<std::pair<std::uint32_t, int>>;
// Each entry pairs a capability bit with the value it permits. capRateBits 0x5 with kEmgRates
// permits 250 and 1000 only.
const RateTable kEmgRates = {{0x1, 250}, {0x2, 500}, {0x4, 1000}, {0x8, 2000}, {0x10, 4000}};
const RateTable kEmgResolutions = {{0x1, 8}, {0x2, 12}, {0x4, 16}, {0x8, 24}, {0x10, 32}};
const RateTable kExgRates = {{0x1, 250}, {0x2, 500}, {0x4, 1000}, {0x8, 2000}};
const RateTable kImuRates = {{0x1, 50},   {0x2, 100},  {0x4, 200},   {0x8, 250},
                             {0x10, 400}, {0x20, 500}, {0x40, 1000}, {0x80, 2000}};
const RateTable kPpgRates = {{0x4, 1000},  {0x100, 50},   {0x200, 100},  {0x400, 200},
                             {0x800, 400}, {0x1000, 800}, {0x2000, 1600}, {0x4000, 3200}};

// True when an entry has this value and its bit is set in `bits`. kPpgRates with bits 0x4 accepts
// only 1000.
bool listed(const RateTable& table, std::uint32_t bits, int value)
{
    for (auto [bit, v] : table)
        if (v == value && (bits & bit))
            return true;
    return false;
}

// Classic capability replies carry maxima: every table value up to the maximum.
bool upTo(const RateTable& table, int max, int value)
{
    // The bit is ignored: the value must be listed and no larger than max. With max 1000, 500
    // passes, while 750 fails because it is not listed.
    for (auto [bit, v] : table) {
        (void)bit;
        if (v == value && v <= max)
            return true;
    }
    return false;
}

} // namespace

// Handles one host request: byte 0 is the command code, the rest its parameters. The switch
// computes the reply, may change settings, and calls refreshStreams when a stream setting changes.
// A knob for the code can then rewrite status, payload, echo code, splitting, delay or silence.
// Replies are sent at once or scheduled on the clock.
void SensorFirmware::Impl::onCommand(const Bytes& request)
{
    // A hung command processor: nothing is applied or answered, while the
    // data path keeps running.
    if (faults.deadCommandPath)
        return;

    const std::uint8_t code = request[0];
    std::optional<CommandBehaviour> knob;
    // A knob applies while remaining is non-zero. A positive count is decremented per use and
    // stops at 0; a negative count is never decremented, so it applies to every call. The copy in
    // knob is taken before the decrement.
    if (auto it = behaviours.find(code); it != behaviours.end() && it->second.remaining != 0) {
        knob = it->second;
        if (it->second.remaining > 0)
            --it->second.remaining;
    }

    auto has = [&](std::uint32_t f) { return (cfg.featureMap & f) != 0; };
    const std::size_t n = request.size();
    Reply r;

    // A forced non-zero status skips the switch, so no setting changes and the payload is empty. A
    // forced 0 still runs the command.
    if (knob && knob->status && *knob->status != kSuccess) {
        r = status(*knob->status);
    } else {
        switch (code) {
        case 0x00: // GET_PROTOCOL_VERSION
            r.payload = {cfg.protocolVersion};
            break;
        case 0x01: // GET_FEATURE_MAP
            appendU32(r.payload, cfg.featureMap);
            break;
        case 0x02:
            r = text(cfg.name);
            break;
        case 0x03:
            r = text(cfg.modelNumber);
            break;
        case 0x04:
            r = text(cfg.serialNumber);
            break;
        case 0x05: // major, minor
            r.payload = {cfg.hwMajor, cfg.hwMinor};
            break;
        case 0x06:
            r = text(cfg.firmwareRevision);
            break;
        case 0x07:
            r = text(cfg.manufacturer);
            break;
        case 0x08: { // GET_BATTERY_LEVEL: one signed byte, 0..100
            int level = cfg.battery;
            // Each read takes the front entry and also stores it as the battery level. The last
            // entry is kept, so a script {80, 50} answers 80, then 50 from then on.
            if (!batteryScript.empty()) {
                level = batteryScript.front();
                cfg.battery = level;
                if (batteryScript.size() > 1)
                    batteryScript.pop_front();
            }
            // Going through int8 keeps a negative scripted level in two's complement: -1 goes out
            // as 0xFF.
            r.payload = {static_cast<std::uint8_t>(static_cast<std::int8_t>(level))};
            break;
        }
        case 0x09: // GET_TEMPERATURE: signed degrees Celsius
            r.payload = {static_cast<std::uint8_t>(static_cast<std::int8_t>(cfg.temperature))};
            break;
        case 0x0A:
            r = text(cfg.bootloaderVersion);
            break;
        case 0x1D: // POWEROFF: answers, then the radio goes down
            r.dropLinkAfter = true;
            break;
        // The reply is still sent; dropAfter below ends the link once it has gone out.
        case 0x1F: // SYSTEM_RESET: answers, reboots to the power-on configuration
            r.dropLinkAfter = true;
            cfg = powerOn;
            mask = defaultMask(cfg);
            functionSwitch = 3;
            break;
        case 0x1E: // SWITCH_TO_OAD: no firmware update in the simulation
        case 0x20: // SWITCH_SERVICE
            r = status(kNotSupport);
            break;
        case 0x21: // SET_LOG_LEVEL
            if (n != 2)
                r = status(kBadParam);
            else
                logLevel = request[1];
            break;
        case 0x22: // SET_LOG_MODULE
        case 0x23: // PRINT_KERNEL_MSG
        case 0x24: // MOTOR_CONTROL
        case 0x25: // LED_CONTROL_TEST
        case 0x27: // SEND_TRAINING_PACKAGE
            break;
        case 0x26: // PACKAGE_ID_CONTROL
            if (n != 2)
                r = status(kBadParam);
            else
                packageIdControl = request[1];
            break;
        case 0x3E: // GET_EMG_RAWDATA_CAP: 6 bytes, masks (new) or maxima (classic)
            if (!has(feature::kEmg)) {
                r = status(kNotSupport);
            } else if (cfg.emg.capAsMasks) {
                appendU16(r.payload, cfg.emg.capPacketWord);
                appendU16(r.payload, cfg.emg.channelMask);
                r.payload.push_back(cfg.emg.capRateBits);
                r.payload.push_back(cfg.emg.capResolutionBits);
            } else {
                appendU16(r.payload, cfg.emg.capMaxRate);
                appendU16(r.payload, cfg.emg.channelMask);
                r.payload.push_back(static_cast<std::uint8_t>(cfg.emg.capPacketWord));
                r.payload.push_back(cfg.emg.capMaxResolution);
            }
            break;
        case 0x3F: { // SET_EMG_RAWDATA_CONFIG: rate, mask, packet limit, resolution [, extra]
            if (!has(feature::kEmg)) {
                r = status(kNotSupport);
                break;
            }
            // The code byte plus 6 parameter bytes, or 7 when the extra byte is present.
            if (n != 7 && n != 8) {
                r = status(kBadParam);
                break;
            }
            EmgModel next = cfg.emg;
            next.sampleRate = static_cast<std::uint16_t>(readLe(request, 1, 2));
            next.channelMask = static_cast<std::uint16_t>(readLe(request, 3, 2));
            next.packetLimit = request[5];
            next.resolution = request[6];
            if (n == 8)
                next.extra = request[7];
            // Masked capabilities check rate and resolution against bit sets. Classic ones accept
            // listed rates up to capMaxRate, and only 8 or 12 bits not above capMaxResolution:
            // with capMaxRate 1000, 500 passes and 2000 fails.
            bool ok = next.channelMask != 0 && next.packetLimit > 0;
            if (cfg.emg.capAsMasks)
                ok = ok && listed(kEmgRates, cfg.emg.capRateBits, next.sampleRate) &&
                     listed(kEmgResolutions, cfg.emg.capResolutionBits, next.resolution);
            else
                ok = ok && upTo(kEmgRates, cfg.emg.capMaxRate, next.sampleRate) &&
                     (next.resolution == 8 || next.resolution == 12) && next.resolution <= cfg.emg.capMaxResolution;
            if (!ok) {
                r = status(kBadParam);
                break;
            }
            EmgModel previous = cfg.emg;
            // emgSamplesPerPacket and packetFits read cfg, so the candidate is installed first. It
            // is rolled back when whole samples no longer fit the packet limit or the packet is
            // too large.
            cfg.emg = next;
            if (emgSamplesPerPacket() < 1 || !packetFits(Stream::Emg)) {
                cfg.emg = previous;
                r = status(kBadParam);
                break;
            }
            refreshStreams();
            break;
        }
        case 0x46: // GET_EMG_RAWDATA_CONFIG: 6 bytes, 7 with the extra byte
            if (!has(feature::kEmg)) {
                r = status(kNotSupport);
                break;
            }
            appendU16(r.payload, cfg.emg.sampleRate);
            appendU16(r.payload, cfg.emg.channelMask);
            r.payload.push_back(cfg.emg.packetLimit);
            r.payload.push_back(cfg.emg.resolution);
            // A negative extra means the field is absent, which gives the 6-byte reply.
            if (cfg.emg.extra >= 0)
                r.payload.push_back(static_cast<std::uint8_t>(cfg.emg.extra));
            break;
        case 0x47: // GET_GESTURE_THRESHOLD
            if (!has(feature::kGesture))
                r = status(kNotSupport);
            else
                r.payload = {gestureThreshold};
            break;
        case 0x48: // SET_GESTURE_THRESHOLD
            if (!has(feature::kGesture))
                r = status(kNotSupport);
            else if (n != 2)
                r = status(kBadParam);
            else
                gestureThreshold = request[1];
            break;
        case 0x4F: { // SET_DATA_NOTIF_SWITCH: u32 mask
            if (n != 5) {
                r = status(kBadParam);
                break;
            }
            // The mask replaces the previous one whole. On command-family sensors a zero mask also
            // stops all streaming, and any non-zero mask starts it.
            auto m = static_cast<std::uint32_t>(readLe(request, 1, 4));
            mask = m;
            if (cfg.gatt == GattFamily::Command)
                commandStreaming = m != 0;
            refreshStreams();
            break;
        }
        case 0x85: // SET_FUNCTION_SWITCH
            if (n != 2)
                r = status(kBadParam);
            else {
                functionSwitch = request[1];
                refreshStreams();
            }
            break;
        case 0x87: // CMD_SET_DORVAN_STATUS
        case 0x89: // CMD_SET_APP_REMOTE_CMD
            if (n != 2)
                r = status(kBadParam);
            else
                (code == 0x87 ? dorvanStatus : remoteCmd) = request[1];
            break;
        case 0xA0: // CMD_GET_EEG_CONFIG: 20 bytes
            if (!has(feature::kEeg)) {
                r = status(kNotSupport);
                break;
            }
            appendU16(r.payload, cfg.eeg.sampleRate);
            appendU64(r.payload, cfg.eeg.channelMask);
            r.payload.push_back(cfg.eeg.samplesPerPacket);
            r.payload.push_back(cfg.eeg.sampleFormat);
            appendF64(r.payload, cfg.eeg.scale);
            break;
        case 0xA1: { // CMD_SET_EEG_CONFIG: rate u16, mask u64, spp u8, format u8
            if (!has(feature::kEeg)) {
                r = status(kNotSupport);
                break;
            }
            if (n != 13) {
                r = status(kBadParam);
                break;
            }
            ExgModel next = cfg.eeg;
            next.sampleRate = static_cast<std::uint16_t>(readLe(request, 1, 2));
            next.channelMask = readLe(request, 3, 8);
            next.samplesPerPacket = request[11];
            next.sampleFormat = request[12];
            // Bits of the channels the hardware has: 8 channels give 0xFF. At 64, ~0 is used
            // because shifting by 64 is undefined.
            std::uint64_t all = cfg.eeg.channels >= 64 ? ~0ULL : ((1ULL << cfg.eeg.channels) - 1);
            // One requested channel inside that mask is enough; the stored mask keeps the
            // request's bits as sent.
            bool ok = listed(kExgRates, cfg.eeg.rateBits, next.sampleRate) && (next.channelMask & all) != 0 &&
                      next.samplesPerPacket > 0 && bytesPerSample(next.sampleFormat) > 0;
            ExgModel previous = cfg.eeg;
            // Installed even when ok is false, so packetFits sees the candidate; either failure
            // restores the previous config.
            cfg.eeg = next;
            if (!ok || !packetFits(Stream::Eeg)) {
                cfg.eeg = previous;
                r = status(kBadParam);
                break;
            }
            refreshStreams();
            break;
        }
        case 0xA2: // CMD_GET_ECG_CONFIG: 14 bytes
        case 0xB3: { // CMD_GET_BRT_CONFIG: same layout
            const bool ecg = code == 0xA2;
            if (!has(ecg ? feature::kEcg : feature::kBreath)) {
                r = status(kNotSupport);
                break;
            }
            const ExgModel& m = ecg ? cfg.ecg : cfg.breath;
            appendU16(r.payload, m.sampleRate);
            appendU16(r.payload, static_cast<std::uint16_t>(m.channelMask));
            r.payload.push_back(m.samplesPerPacket);
            r.payload.push_back(m.sampleFormat);
            appendF64(r.payload, m.scale);
            break;
        }
        case 0xA3: { // CMD_SET_ECG_CONFIG: rate u16, mask u16, spp u8, format u8
            if (!has(feature::kEcg)) {
                r = status(kNotSupport);
                break;
            }
            if (n != 7) {
                r = status(kBadParam);
                break;
            }
            ExgModel next = cfg.ecg;
            next.sampleRate = static_cast<std::uint16_t>(readLe(request, 1, 2));
            next.channelMask = readLe(request, 3, 2);
            next.samplesPerPacket = request[5];
            next.sampleFormat = request[6];
            // ECG has one channel, so bit 0 of the mask must be set.
            bool ok = listed(kExgRates, cfg.ecg.rateBits, next.sampleRate) && (next.channelMask & 1) != 0 &&
                      next.samplesPerPacket > 0 && bytesPerSample(next.sampleFormat) > 0;
            ExgModel previous = cfg.ecg;
            cfg.ecg = next;
            if (!ok || !packetFits(Stream::Ecg)) {
                cfg.ecg = previous;
                r = status(kBadParam);
                break;
            }
            refreshStreams();
            break;
        }
        case 0xA6: // CMD_GET_EEG_CAP: rate bits, channels, samples per packet, bits per sample
        case 0xA7: { // CMD_GET_ECG_CAP
            const bool eeg = code == 0xA6;
            if (!has(eeg ? feature::kEeg : feature::kEcg)) {
                r = status(kNotSupport);
                break;
            }
            const ExgModel& m = eeg ? cfg.eeg : cfg.ecg;
            // ECG always reports one channel. Bits per sample come from the format's byte width: a
            // 3-byte format reports 24.
            r.payload = {m.rateBits, eeg ? m.channels : std::uint8_t{1}, m.samplesPerPacket,
                         static_cast<std::uint8_t>(bytesPerSample(m.sampleFormat) * 8)};
            break;
        }
        case 0xA9: // CMD_GET_FRIMWARE_FILTER_SWITCH
            r.payload = {filterSwitch};
            break;
        case 0xAA: // CMD_SET_FRIMWARE_FILTER_SWITCH
            if (n != 2)
                r = status(kBadParam);
            else
                filterSwitch = request[1];
            break;
        case 0xAB: // CMD_GET_IMU_CAP: flags u32, default rate u16, samples per packet u8
            if (!has(feature::kImu)) {
                r = status(kNotSupport);
                break;
            }
            appendU32(r.payload, cfg.imu.flags);
            appendU16(r.payload, cfg.imu.sampleRate);
            r.payload.push_back(cfg.imu.samplesPerPacket);
            break;
        case 0xAC: // CMD_GET_IMU_CONFIG: 23 bytes
            if (!has(feature::kImu)) {
                r = status(kNotSupport);
                break;
            }
            appendU32(r.payload, cfg.imu.flags);
            appendU16(r.payload, cfg.imu.sampleRate);
            r.payload.push_back(cfg.imu.samplesPerPacket);
            appendF64(r.payload, cfg.imu.accScale);
            appendF64(r.payload, cfg.imu.gyroScale);
            break;
        case 0xAD: { // CMD_SET_IMU_CONFIG: flags u32, rate u16, mode u8
            if (!has(feature::kImu)) {
                r = status(kNotSupport);
                break;
            }
            if (n != 8) {
                r = status(kBadParam);
                break;
            }
            auto rate = static_cast<int>(readLe(request, 5, 2));
            if (!listed(kImuRates, cfg.imu.rateBits, rate)) {
                r = status(kBadParam);
                break;
            }
            // Only output the hardware has can be switched on.
            cfg.imu.flags = static_cast<std::uint32_t>(readLe(request, 1, 4)) & powerOn.imu.flags;
            cfg.imu.sampleRate = static_cast<std::uint16_t>(rate);
            cfg.imu.mode = request[7];
            refreshStreams();
            break;
        }
        case 0xAE: // CMD_GET_BLE_MTU_INFO: ATT MTU
            // Adds the 3-byte ATT notification header to the payload size: 244 reports 247.
            appendU16(r.payload, static_cast<std::uint16_t>(cfg.mtuPayload + 3));
            break;
        case 0xB5: // CMD_GET_PPG_CAP: rate bits u32, mode bits u32, channels, bits per sample, 2 reserved
            if (!has(feature::kPpg)) {
                r = status(kNotSupport);
                break;
            }
            appendU32(r.payload, cfg.ppg.rateBits);
            // Only the current mode is reported, as a single bit: mode 2 gives 0x4.
            appendU32(r.payload, 1u << cfg.ppg.mode);
            r.payload.push_back(2);
            r.payload.push_back(24);
            r.payload.push_back(0);
            r.payload.push_back(0);
            break;
        case 0xB6: // CMD_GET_PPG_CONFIG: mode, value u16, rate u16, samples per packet, 6 reserved
            if (!has(feature::kPpg)) {
                r = status(kNotSupport);
                break;
            }
            r.payload.push_back(cfg.ppg.mode);
            appendU16(r.payload, cfg.ppg.value);
            appendU16(r.payload, cfg.ppg.sampleRate);
            r.payload.push_back(cfg.ppg.samplesPerPacket);
            // Zeros pad the 6 meaningful bytes to the 12-byte layout.
            r.payload.resize(12, 0);
            break;
        case 0xB7: { // CMD_SET_PPG_CONFIG: mode, value u16, rate u16, packet byte, six zero bytes
            if (!has(feature::kPpg)) {
                r = status(kNotSupport);
                break;
            }
            if (n != 13) {
                r = status(kBadParam);
                break;
            }
            PpgModel next = cfg.ppg;
            next.mode = request[1];
            next.value = static_cast<std::uint16_t>(readLe(request, 2, 2));
            next.sampleRate = static_cast<std::uint16_t>(readLe(request, 4, 2));
            next.samplesPerPacket = request[6];
            // Only bytes 1..6 are read; the six trailing bytes are accepted whatever they hold.
            if (!listed(kPpgRates, cfg.ppg.rateBits, next.sampleRate) || next.samplesPerPacket == 0) {
                r = status(kBadParam);
                break;
            }
            PpgModel previous = cfg.ppg;
            cfg.ppg = next;
            if (!packetFits(Stream::Ppg)) {
                cfg.ppg = previous;
                r = status(kBadParam);
                break;
            }
            refreshStreams();
            break;
        }
        case 0xB8: // extended IMU capability: current rate u16, rate bits u32, samples per packet
            if (!has(feature::kImu)) {
                r = status(kNotSupport);
                break;
            }
            appendU16(r.payload, cfg.imu.sampleRate);
            appendU32(r.payload, cfg.imu.rateBits);
            r.payload.push_back(cfg.imu.samplesPerPacket);
            break;
        case 0xFF: // a reply code, never a request
            r = status(kFailed);
            break;
        default: // legacy capability commands and unknown codes
            r = status(kNotSupport);
            break;
        }
    }

    // A forced non-zero status was already applied above. A forced 0 replaces the computed status
    // and keeps the payload computed by the switch.
    if (knob && knob->status)
        r.status = *knob->status; // a forced 0 keeps the computed payload
    // The drop comes 50 ms after the given time, so the last reply part is sent before the link
    // goes down.
    auto dropAfter = [this](std::uint64_t delayUs) { schedule(delayUs + 50'000, [this] { dropLinkNow(); }); };
    // A silent knob still keeps the settings changed above. Power-off and reset still end the
    // link, 50 ms later.
    if (knob && knob->noReply) {
        if (r.dropLinkAfter)
            dropAfter(0);
        return;
    }
    if (knob && knob->payload)
        r.payload = *knob->payload;
    // A positive delta pads with zeros. A negative one trims but never below empty: a 3-byte
    // payload with delta -5 becomes empty.
    if (knob && knob->lengthDelta > 0)
        r.payload.resize(r.payload.size() + static_cast<std::size_t>(knob->lengthDelta), 0);
    if (knob && knob->lengthDelta < 0)
        r.payload.resize(r.payload.size() - std::min<std::size_t>(r.payload.size(),
                                                                   static_cast<std::size_t>(-knob->lengthDelta)));
    const std::uint8_t echo = knob && knob->echoCode ? *knob->echoCode : code;

    std::vector<Bytes> messages;
    // Parts below 1 are treated as one message.
    const int parts = knob ? std::max(1, knob->parts) : 1;
    if (parts == 1) {
        Bytes m{r.status, echo};
        m.insert(m.end(), r.payload.begin(), r.payload.end());
        messages.push_back(std::move(m));
    } else {
        // 0xFF, parts still to come, a slice of the payload; the last part counts 0.
        std::size_t per = (r.payload.size() + static_cast<std::size_t>(parts) - 1) / static_cast<std::size_t>(parts);
        for (int i = 0; i < parts; ++i) {
            std::size_t from = std::min(r.payload.size(), per * static_cast<std::size_t>(i));
            std::size_t to = std::min(r.payload.size(), from + per);
            Bytes m{0xFF, static_cast<std::uint8_t>(parts - 1 - i)};
            m.insert(m.end(), r.payload.begin() + static_cast<std::ptrdiff_t>(from),
                     r.payload.begin() + static_cast<std::ptrdiff_t>(to));
            messages.push_back(std::move(m));
        }
    }

    // The base delay plus the knob's delay, in microseconds. Part i goes out gapUs*i later: 20 ms
    // with a 5 ms gap sends at 20, 25, 30 ms.
    const std::uint64_t delayUs = (static_cast<std::uint64_t>(replyDelayMs) + (knob ? knob->delayMs : 0)) * 1000;
    const std::uint64_t gapUs = knob ? static_cast<std::uint64_t>(knob->partGapMs) * 1000 : 0;
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::uint64_t at = delayUs + gapUs * i;
        last = at;
        // A zero time sends inside this call. The link drop is always scheduled at least 50 ms
        // later, so it still follows.
        if (at == 0)
            sendReplyBytes(std::move(messages[i]));
        else
            schedule(at, [this, m = std::move(messages[i])]() mutable { sendReplyBytes(std::move(m)); });
    }
    if (r.dropLinkAfter)
        dropAfter(last);
}

} // namespace sim
