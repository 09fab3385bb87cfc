// Devices as the recorder reads them from the simulated machine: the list skips what cannot be
// read, texts are cut at 64 bytes, and the volume is clamped only when it can be read.
#include <CoreAudioSim/Control.h>
#include <gtest/gtest.h>

#include "InputDevices.h"
#include "InputVolume.h"

namespace {

namespace sim = coreaudio_sim;
using namespace norva_mic;

sim::DeviceSpec device(const std::string& uid, UInt32 inputChannels) {
  sim::DeviceSpec d;
  d.uid = uid;
  d.name = uid + " name";
  d.manufacturer = uid + " maker";
  d.input.channels = inputChannels;
  d.output.channels = inputChannels == 0 ? 2 : 0;
  d.bufferFrames = 256;
  return d;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(sim::Machine::Empty); }
  void TearDown() override { sim::reset(sim::Machine::Empty); }
};

TEST_F(DevicesTest, TheListHoldsReadableInputDevicesInSystemOrder) {
  sim::addDevice(device("speakers", 0));
  const AudioObjectID a = sim::addDevice(device("a", 1));
  const AudioObjectID broken = sim::addDevice(device("broken", 2));
  const AudioObjectID b = sim::addDevice(device("b", 4));
  // A device unplugged during the scan: its manufacturer cannot be read.
  sim::failCall(
      {"AudioObjectGetPropertyData", kAudioHardwareBadObjectError, -1, broken, kAudioDevicePropertyDeviceManufacturer});
  const std::vector<InputDevice> devices = getInputDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].id, a);
  EXPECT_EQ(devices[0].name, "a name");
  EXPECT_EQ(devices[0].manufacturer, "a maker");
  EXPECT_EQ(devices[0].numChannels, 1);
  EXPECT_EQ(devices[0].bufferFrameSize, 256u);
  EXPECT_EQ(devices[0].audioStreamDescription.mSampleRate, 48000.0);
  EXPECT_EQ(devices[1].id, b);
  EXPECT_EQ(devices[1].numChannels, 4);
  EXPECT_EQ(getNumberOfChannels(b), 4);
  EXPECT_EQ(getNumberOfChannels(12345), 0);
  // Without the list itself there is nothing to record from.
  sim::failCall({"AudioObjectGetPropertyDataSize", -50, 1, kAudioObjectSystemObject, kAudioHardwarePropertyDevices});
  try {
    getInputDevices();
    ADD_FAILURE() << "no error";
  } catch (const OSStatusError& e) {
    EXPECT_EQ(e.status(), -50);
    EXPECT_STREQ(e.what(), "OSStatus was -50");
  }
}

TEST_F(DevicesTest, NamesAreCutAt64BytesAndBrokenUtf8IsReplaced) {
  sim::DeviceSpec d = device("long", 1);
  // 63 ASCII bytes and a two-byte character: the 64-byte read ends inside it.
  d.name = std::string(63, 'n') + "\xC3\xA9";
  d.manufacturer = "Caf\xC3\xA9 \xFF";
  sim::addDevice(d);
  const std::vector<InputDevice> devices = getInputDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, std::string(63, 'n') + "\xEF\xBF\xBD");
  EXPECT_EQ(devices[0].manufacturer, "Caf\xC3\xA9 \xEF\xBF\xBD");
  EXPECT_EQ(deviceText("ab\0cd", 5), "ab");
  EXPECT_EQ(deviceText("abcd", 4), "abcd");
}

TEST_F(DevicesTest, TheDefaultInputsVolumeIsClampedOnlyWhenItCanBeRead) {
  sim::DeviceSpec quiet = device("quiet", 1);
  quiet.inputVolume = 0.3f;
  const AudioObjectID id = sim::addDevice(quiet);
  sim::setDefaultInput("quiet");
  ASSERT_EQ(defaultInputDeviceId(), id);
  EXPECT_EQ(getInputVolume(), 0.3f);
  normalizeVolume();
  EXPECT_EQ(getInputVolume(), 0.5f);
  // Unreadable: nothing is set over the user's real volume.
  setInputVolume(0.2f);
  sim::failCall(
      {"AudioObjectGetPropertyData", kAudioHardwareUnknownPropertyError, -1, id, kAudioDevicePropertyVolumeScalar});
  EXPECT_EQ(getInputVolume(), std::nullopt);
  normalizeVolume();
  sim::clearFailures();
  EXPECT_EQ(getInputVolume(), 0.2f);
  EXPECT_THROW(setInputVolume(1.5f), VolumeError);
  sim::failCall({"AudioObjectSetPropertyData", -50, 1, id, kAudioDevicePropertyVolumeScalar});
  try {
    setInputVolume(0.6f);
    ADD_FAILURE() << "no error";
  } catch (const VolumeError& e) {
    EXPECT_EQ(e.code(), -50);
    EXPECT_STREQ(e.what(), "Set volume failed with -50");
  }
}

}  // namespace
