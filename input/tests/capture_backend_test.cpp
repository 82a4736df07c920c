// The table of capture back-ends without a sound server: the device types that stored settings
// name must keep reaching the same back-ends, and a type no back-end has finds and opens nothing.
#include "capture_backend.h"

#include <gtest/gtest.h>

#include <set>

#include "audio_input.h"
#include "settings/qv_settings.h"

namespace {

using namespace qv::input;

// The rows must come in exactly the order 0, 1, 2 with these names, and each lookup by a row's
// DevType must return that very row's address, so a stored DevType keeps reaching the same driver.
TEST(CaptureBackendTable, StoredDeviceTypesReachTheirDriversInWizardOrder) {
    const auto rows = CaptureBackends();
    ASSERT_EQ(rows.size(), 3u);
    const std::pair<int, std::string> expected[] = {{0, "ALSA"}, {1, "PulseAudio"}, {2, "JACK"}};
    std::set<int> types;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].DevType, expected[i].first);
        EXPECT_EQ(rows[i].Name, expected[i].second);
        EXPECT_EQ(FindCaptureBackend(rows[i].DevType), &rows[i]);
        EXPECT_NE(CaptureBackend(rows[i].DevType), nullptr);
        types.insert(rows[i].DevType);
    }
    // Three rows but fewer distinct set entries would mean two rows answer the same stored value.
    EXPECT_EQ(types.size(), rows.size()) << "two rows share a device type";
    ASSERT_NE(LoopbackCaptureBackend(), nullptr);
    EXPECT_EQ(LoopbackCaptureBackend()->DevType, dtWasapi) << "the capture-playback source records PulseAudio monitors";
    EXPECT_EQ(TLoggerIni().DevType, kDefaultDevType);
}

TEST(CaptureBackendTable, UnknownDeviceTypeHasNoDevices) {
    TLoggerIni ini;
    ini.DevID = QStringLiteral("x");
    // -1, 3 and 7 lie outside the table's types 0 to 2: lookups give null, the device list is
    // empty, the index is -1, and both name lists lose even the stale entry placed in them
    // beforehand.
    for (int type : {-1, 3, 7}) {
        SCOPED_TRACE(type);
        ini.DevType = type;
        EXPECT_EQ(FindCaptureBackend(type), nullptr);
        EXPECT_EQ(CaptureBackend(type), nullptr);
        EXPECT_TRUE(CaptureDevices(type).empty());
        EXPECT_EQ(GetDevIdx(ini), -1);
        TDeviceNameList names;
        QStringList ids{QStringLiteral("stale")};
        ListInputDevices(type, names, ids);
        EXPECT_TRUE(names.isEmpty());
        EXPECT_TRUE(ids.isEmpty());
    }
}

}  // namespace
