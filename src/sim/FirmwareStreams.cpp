// Data streams: which run, their cadence, and the packets they put on the air.
#include "FirmwareImpl.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
// Microvolts per raw count, divided out by toRaw. emgSampleFormat picks one in buildPacket.
constexpr double kEmgNewScale = 0.0794728691744251; // uV per count, 12-bit mantissa format
constexpr double kEmg8BitScale = 9.022310256958008;
constexpr double kEmg12BitScale = 0.5638943910598755;
constexpr int kEmg8BitOffset = -119;

// Writes the type byte, then the index in 1 or 2 bytes; any other width writes the type alone.
void header(Bytes& out, std::uint8_t type, std::uint32_t index, int width)
{
    out.push_back(type);
    if (width == 1)
        out.push_back(static_cast<std::uint8_t>(index));
    else if (width == 2)
        appendU16(out, static_cast<std::uint16_t>(index));
}

// The low `channels` bits: 4 gives 0xF. At 64 or more, ~0 is used because shifting by 64 is
// undefined.
std::uint64_t channelBits(int channels)
{
    return channels >= 64 ? ~0ULL : ((1ULL << channels) - 1);
}

// Rounds to the nearest count: 10 µV at scale 0.5 gives 20.
std::int64_t toRaw(double value, double scale)
{
    return static_cast<std::int64_t>(std::llround(value / scale));
}
} // namespace

// Each pass clears the lowest set bit, so 0b1011 takes three passes.
int popcount64(std::uint64_t v)
{
    int n = 0;
    for (; v; v &= v - 1)
        ++n;
    return n;
}

// PPG and SpO2 share one feature bit and, below, one mask bit, so they are switched together.
std::uint32_t featureOf(Stream s)
{
    switch (s) {
    case Stream::Acc: return feature::kAcc;
    case Stream::Gyro: return feature::kGyro;
    case Stream::Euler: return feature::kEuler;
    case Stream::Quaternion: return feature::kQuaternion;
    case Stream::Emg: return feature::kEmg;
    case Stream::Gesture: return feature::kGesture;
    case Stream::MagAngle: return feature::kMagAngle;
    case Stream::Eeg: return feature::kEeg;
    case Stream::Ecg: return feature::kEcg;
    case Stream::Impedance: return feature::kImpedance;
    case Stream::Imu: return feature::kImu;
    case Stream::Breath: return feature::kBreath;
    case Stream::Ppg:
    case Stream::Spo2: return feature::kPpg;
    default: return 0;
    }
}

int maskBitOf(Stream s)
{
    switch (s) {
    case Stream::Acc: return 0;
    case Stream::Gyro: return 1;
    case Stream::Euler: return 3;
    case Stream::Quaternion: return 4;
    case Stream::Emg: return 7;
    case Stream::Gesture: return 12;
    case Stream::MagAngle: return 13;
    case Stream::Eeg: return 16;
    case Stream::Ecg: return 17;
    case Stream::Impedance: return 18;
    case Stream::Imu: return 19;
    case Stream::Breath: return 21;
    case Stream::Ppg:
    case Stream::Spo2: return 22;
    default: return 31;
    }
}

std::uint8_t typeOf(Stream s)
{
    switch (s) {
    case Stream::Acc: return ntf::kAcc;
    case Stream::Gyro: return ntf::kGyro;
    case Stream::Euler: return ntf::kEuler;
    case Stream::Quaternion: return ntf::kQuaternion;
    case Stream::Emg: return ntf::kEmg;
    case Stream::Gesture: return ntf::kGesture;
    case Stream::MagAngle: return ntf::kMagAngle;
    case Stream::Eeg: return ntf::kEeg;
    case Stream::Ecg: return ntf::kEcg;
    case Stream::Impedance: return ntf::kImpedance;
    case Stream::Imu: return ntf::kImu;
    case Stream::Breath: return ntf::kBreath;
    case Stream::Ppg: return ntf::kPpg;
    case Stream::Spo2: return ntf::kSpo2;
    default: return 0;
    }
}

// Keeps the new-family bits of the feature map and adds the mask bit of each stream whose feature
// is present. A model with only the accelerometer feature gets bit 0 plus those family bits.
std::uint32_t defaultMask(const SensorModel& model)
{
    // Power-on: every stream the hardware has is switched on.
    std::uint32_t m = model.featureMap & feature::kNewFamily;
    for (int i = 0; i < kStreamCount; ++i) {
        auto s = static_cast<Stream>(i);
        if (model.featureMap & featureOf(s))
            m |= 1u << maskBitOf(s);
    }
    return m;
}

// The width also sets where the index wraps: 0xFF for one byte, 0xFFFF for two.
int SensorFirmware::Impl::indexWidth(Stream s) const
{
    switch (s) {
    case Stream::Acc:
    case Stream::Gyro:
    case Stream::Euler:
    case Stream::Quaternion:
        return 1;
    case Stream::Emg:
    case Stream::Gesture:
        return cfg.isNewFamily() ? 2 : 1;
    default:
        return 2;
    }
}

int SensorFirmware::Impl::emgSampleFormat() const
{
    if (cfg.isNewFamily())
        return 0;
    // Classic firmware: resolution 8 selects format 8, any other resolution 12.
    return cfg.emg.resolution == 8 ? 8 : 12;
}

int SensorFirmware::Impl::emgSamplesPerPacket() const
{
    // A positive extra wins. Otherwise the count is 15 when the feature map has new-family bits,
    // else 8.
    if (cfg.isNewFamily()) {
        if (cfg.emg.extra > 0)
            return cfg.emg.extra;
        return (cfg.featureMap & feature::kNewFamily) ? 15 : 8;
    }
    // Classic firmware fills its packet limit with whole samples of all channels.
    int perSample = popcount64(cfg.emg.channelMask & channelBits(cfg.emg.channels)) * bytesPerSample(emgSampleFormat());
    return perSample > 0 ? cfg.emg.packetLimit / perSample : 0;
}

namespace {
// Counts the electrodes of each present EMG, EEG and ECG feature; ECG counts as one.
int impedanceChannels(const SensorModel& c)
{
    int n = 0;
    if (c.featureMap & feature::kEmg)
        n += c.emg.channels;
    if (c.featureMap & feature::kEeg)
        n += c.eeg.channels;
    if (c.featureMap & feature::kEcg)
        n += 1;
    return n;
}
} // namespace

std::size_t SensorFirmware::Impl::packetSize(Stream s) const
{
    // Type byte, 2-byte index, then samples × enabled channels × bytes per sample. Only channels
    // inside `usable` count.
    auto exg = [](const ExgModel& m, std::uint64_t usable) {
        return 3 + static_cast<std::size_t>(m.samplesPerPacket) * popcount64(m.channelMask & usable) *
                       bytesPerSample(m.sampleFormat);
    };
    switch (s) {
    case Stream::Acc:
    case Stream::Gyro:
    case Stream::Euler:
        return 2 + 12;
    case Stream::Quaternion:
        return 2 + 16;
    case Stream::Emg:
        return 1 + indexWidth(s) +
               static_cast<std::size_t>(emgSamplesPerPacket()) *
                   popcount64(cfg.emg.channelMask & channelBits(cfg.emg.channels)) * bytesPerSample(emgSampleFormat());
    case Stream::Gesture:
        return 7;
    case Stream::MagAngle:
        return 5;
    case Stream::Eeg:
        return exg(cfg.eeg, channelBits(cfg.eeg.channels));
    case Stream::Ecg:
        return exg(cfg.ecg, 1);
    case Stream::Breath:
        return exg(cfg.breath, 1);
    case Stream::Impedance:
        // Two 4-byte floats per channel, impedance and saturation: 3 channels give 27 bytes.
        return 3 + 8 * static_cast<std::size_t>(impedanceChannels(cfg));
    case Stream::Imu:
        // Flag 0x4 raises the bytes per sample from 12 to 24 for the quaternion values buildPacket
        // adds.
        return 3 + static_cast<std::size_t>(cfg.imu.samplesPerPacket) * ((cfg.imu.flags & 0x4) ? 24 : 12);
    case Stream::Ppg:
        // Two channels of 3 bytes per sample.
        return 3 + static_cast<std::size_t>(cfg.ppg.samplesPerPacket) * 2 * 3;
    case Stream::Spo2:
        return 3 + 2 * 2;
    default:
        return 0;
    }
}

bool SensorFirmware::Impl::packetFits(Stream s) const
{
    std::size_t size = packetSize(s);
    // A frame's length field is one byte; an unframed packet is one notification.
    return size > 0 && size <= 255 && (framed() || size <= cfg.mtuPayload);
}

double SensorFirmware::Impl::packetPeriodUs(Stream s) const
{
    double rate = 0;
    int spp = 1;
    switch (s) {
    case Stream::Acc:
    case Stream::Gyro:
    case Stream::Euler:
    case Stream::Quaternion:
        rate = cfg.motionRate;
        break;
    case Stream::Emg:
        rate = cfg.emg.sampleRate;
        spp = emgSamplesPerPacket();
        break;
    case Stream::Gesture:
        rate = cfg.gestureRate;
        break;
    case Stream::MagAngle:
        rate = cfg.magAngleRate;
        break;
    case Stream::Eeg:
        rate = cfg.eeg.sampleRate;
        spp = cfg.eeg.samplesPerPacket;
        break;
    case Stream::Ecg:
        rate = cfg.ecg.sampleRate;
        spp = cfg.ecg.samplesPerPacket;
        break;
    case Stream::Breath:
        rate = cfg.breath.sampleRate;
        spp = cfg.breath.samplesPerPacket;
        break;
    case Stream::Impedance:
        rate = cfg.impedanceRate;
        break;
    case Stream::Imu:
        rate = cfg.imu.sampleRate;
        spp = cfg.imu.samplesPerPacket;
        break;
    case Stream::Ppg:
        rate = cfg.ppg.sampleRate;
        spp = cfg.ppg.samplesPerPacket;
        break;
    case Stream::Spo2:
        rate = 1.0;
        break;
    default:
        break;
    }
    if (rate <= 0 || spp <= 0)
        return 0;
    // Period of one packet: EMG at 1000 Hz with 8 samples per packet gives 8000 µs. SpO2 is fixed
    // at one packet per second.
    return 1e6 * spp / rate;
}

bool SensorFirmware::Impl::streamWanted(Stream s) const
{
    // Link, subscription, command-family switch, feature, mask bit and function switch must all
    // allow the stream before its period and size are checked.
    if (!connected || !subscribedData)
        return false;
    if (cfg.gatt == GattFamily::Command && !commandStreaming)
        return false;
    if (!(cfg.featureMap & featureOf(s)) || !(mask & (1u << maskBitOf(s))))
        return false;
    // New-family firmware runs raw EMG and gesture recognition as functions
    // the host switches separately.
    if (cfg.isNewFamily() && s == Stream::Emg && !(functionSwitch & 0x2))
        return false;
    if (cfg.isNewFamily() && s == Stream::Gesture && !(functionSwitch & 0x1))
        return false;
    if (s == Stream::Impedance && impedanceChannels(cfg) == 0)
        return false;
    return packetPeriodUs(s) > 0 && packetFits(s);
}

// Brings each stream's running flag in line with streamWanted. The first stream to start opens a
// session, which sets the first-packet delay and the optional drop time. When none runs, the
// session closes and its drop time and held packet are cleared.
void SensorFirmware::Impl::refreshStreams()
{
    bool any = false;
    for (int i = 0; i < kStreamCount; ++i) {
        auto s = static_cast<Stream>(i);
        auto& st = streams[static_cast<std::size_t>(i)];
        bool want = streamWanted(s);
        if (want && !st.running) {
            if (!sessionActive) {
                sessionActive = true;
                sessionStartUs = nowUs + static_cast<std::uint64_t>(faults.firstPacketDelayMs) * 1000;
                if (faults.dropLinkAfterMs >= 0)
                    dropAtUs = nowUs + static_cast<std::uint64_t>(faults.dropLinkAfterMs) * 1000;
            }
            st.running = true;
            // A stream started after the first-packet time begins now; the max only delays streams
            // that start before it.
            st.startUs = std::max(nowUs, sessionStartUs);
            st.packetNo = 0;
            st.sinceGap = 0;
            // The start index is initialIndex cut to the width: 0x1234 gives 0x34 for a 1-byte
            // index.
            st.index = faults.initialIndex & (indexWidth(s) == 1 ? 0xFFu : 0xFFFFu);
            st.periodUs = packetPeriodUs(s);
        } else if (!want && st.running) {
            // sampleNo is left untouched, so signal shapes continue where they stopped on restart.
            st.running = false;
        } else if (want && st.periodUs != packetPeriodUs(s)) {
            // Reconfigured while running: the new cadence starts now.
            st.startUs = nowUs;
            st.packetNo = 0;
            st.periodUs = packetPeriodUs(s);
        }
        any = any || st.running;
    }
    if (!any) {
        sessionActive = false;
        dropAtUs.reset();
        heldPacket.reset();
    }
}

std::optional<std::pair<std::uint64_t, Stream>> SensorFirmware::Impl::nextStreamDue() const
{
    std::optional<std::pair<std::uint64_t, Stream>> best;
    for (int i = 0; i < kStreamCount; ++i) {
        const auto& st = streams[static_cast<std::size_t>(i)];
        if (!st.running || st.periodUs <= 0)
            continue;
        // Due time comes from the origin and the packet count, not from a running sum, so rounding
        // never drifts: period 3333.3 µs gives 3333, 6667, 10000. Only a strictly earlier time
        // replaces best, so the lower stream wins ties.
        auto due = st.startUs + static_cast<std::uint64_t>(std::llround(static_cast<double>(st.packetNo + 1) * st.periodUs));
        if (!best || due < best->first)
            best = std::make_pair(due, static_cast<Stream>(i));
    }
    return best;
}

void SensorFirmware::Impl::emitStreamPacket(Stream s)
{
    auto& st = streams[static_cast<std::size_t>(s)];
    const std::uint32_t wrap = indexWidth(s) == 1 ? 0xFFu : 0xFFFFu;
    // Every indexGapEvery packets the index jumps by indexGapSize before the build: every 100 with
    // size 2 makes the 100th packet skip two indices.
    if (faults.indexGapEvery > 0 && ++st.sinceGap >= faults.indexGapEvery) {
        st.sinceGap = 0;
        st.index = (st.index + faults.indexGapSize) & wrap;
    }
    Bytes packet = buildPacket(s, st);
    // Counted before sending, so packets lost on the air still advance the schedule.
    ++st.packetNo;
    st.index = (st.index + 1) & wrap;
    sendDataPacket(std::move(packet));
}

Bytes SensorFirmware::Impl::buildPacket(Stream s, StreamState& st)
{
    Bytes out;
    const int width = indexWidth(s);
    header(out, typeOf(s), st.index, width);
    // Sample time in seconds: sample 500 at 250 Hz is 2.0 s. A zero rate gives 0.
    auto time = [&](double rate) { return rate > 0 ? static_cast<double>(st.sampleNo) / rate : 0.0; };

    switch (s) {
    case Stream::Acc:
    case Stream::Gyro:
    case Stream::Euler:
    case Stream::Quaternion: {
        Orientation o = signals.orientation(time(cfg.motionRate));
        if (s == Stream::Acc)
            for (double g : o.acc)
                appendSample(out, 31, std::llround(g * 65536.0), true);
        else if (s == Stream::Gyro)
            for (double d : o.gyro)
                appendSample(out, 31, std::llround(d * 65536.0), true);
        else if (s == Stream::Euler)
            for (double a : o.euler)
                appendFloat(out, static_cast<float>(a));
        else
            for (double c : o.q)
                appendFloat(out, static_cast<float>(c));
        ++st.sampleNo;
        break;
    }
    case Stream::Emg: {
        const int format = emgSampleFormat();
        const double scale = format == 0 ? kEmgNewScale : (format == 8 ? kEmg8BitScale : kEmg12BitScale);
        const int spp = emgSamplesPerPacket();
        for (int k = 0; k < spp; ++k, ++st.sampleNo) {
            double t = time(cfg.emg.sampleRate);
            for (int c = 0; c < cfg.emg.channels; ++c)
                if (cfg.emg.channelMask & (1u << c))
                    appendSample(out, format, toRaw(signals.emgMicrovolts(c, t), scale), true, kEmg8BitOffset);
        }
        break;
    }
    case Stream::Gesture: {
        int strength = 0;
        int code = signals.gestureCode(time(cfg.gestureRate), &strength);
        out.push_back(static_cast<std::uint8_t>(code));
        out.push_back(static_cast<std::uint8_t>(code)); // confirmed
        out.push_back(static_cast<std::uint8_t>(std::min(strength, 100)));
        out.push_back(95); // recognition quality
        // A 2-byte index already makes 7 bytes; a 1-byte index leaves 6, so one zero is added.
        if (out.size() < 7)
            out.push_back(0); // classic packets are padded to the common gesture length
        ++st.sampleNo;
        break;
    }
    case Stream::MagAngle:
        out.push_back(0); // status byte of the angle sensor
        appendSample(out, 8, std::llround(signals.magneticAngle(time(cfg.magAngleRate))), false, 0);
        ++st.sampleNo;
        break;
    case Stream::Eeg:
    case Stream::Ecg:
    case Stream::Breath: {
        const ExgModel& m = s == Stream::Eeg ? cfg.eeg : (s == Stream::Ecg ? cfg.ecg : cfg.breath);
        const int channels = s == Stream::Eeg ? m.channels : 1;
        for (int k = 0; k < m.samplesPerPacket; ++k, ++st.sampleNo) {
            double t = time(m.sampleRate);
            for (int c = 0; c < channels; ++c) {
                if (!(m.channelMask & (1ULL << c)))
                    continue;
                double v = s == Stream::Eeg ? signals.eegMicrovolts(c, t)
                         : s == Stream::Ecg ? signals.ecgMicrovolts(t)
                                            : signals.breathing(t);
                appendSample(out, m.sampleFormat, toRaw(v, m.scale), true);
            }
        }
        break;
    }
    case Stream::Impedance: {
        // Impedance in kOhm per electrode, then saturation in tenths of a percent.
        const int n = impedanceChannels(cfg);
        double t = time(cfg.impedanceRate);
        for (int c = 0; c < n; ++c)
            appendFloat(out, static_cast<float>(signals.impedanceKohm(c, t)));
        for (int c = 0; c < n; ++c)
            appendFloat(out, static_cast<float>(signals.saturationPercent(c, t) * 10.0));
        ++st.sampleNo;
        break;
    }
    case Stream::Imu: {
        const bool extended = cfg.imu.flags & 0x4;
        for (int k = 0; k < cfg.imu.samplesPerPacket; ++k, ++st.sampleNo) {
            Orientation o = signals.orientation(time(cfg.imu.sampleRate));
            for (double g : o.acc)
                appendSample(out, 16, toRaw(g, cfg.imu.accScale), true);
            for (double d : o.gyro)
                appendSample(out, 16, toRaw(d, cfg.imu.gyroScale), true);
            if (extended)
                for (int c = 1; c < 4; ++c) // x, y, z; the host derives w
                    appendSample(out, 31, std::llround(o.q[c] * 1073741824.0), true);
        }
        break;
    }
    case Stream::Ppg:
        for (int k = 0; k < cfg.ppg.samplesPerPacket; ++k, ++st.sampleNo) {
            double t = time(cfg.ppg.sampleRate);
            for (int c = 0; c < 2; ++c)
                appendSample(out, 24, std::llround(signals.ppg(c, t)), false);
        }
        break;
    case Stream::Spo2: {
        // Once a second: saturation in whole percent, then the pulse rate in beats per minute.
        double t = static_cast<double>(st.sampleNo);
        appendSample(out, 17, std::llround(signals.spo2Percent(t)), true);
        appendSample(out, 17, std::llround(signals.heartRateBpm(t)), true);
        ++st.sampleNo;
        break;
    }
    default:
        break;
    }
    return out;
}

} // namespace sim
