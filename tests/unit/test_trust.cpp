// Verify, backup and restore against the simulator through the real
// protocol code: what they send (one read per area, the update's writes and
// order), what they refuse before sending anything, and the backup file's
// header with its builder and parser.
#include "appcore/backup.h"
#include "appcore/digest.h"
#include "appcore/restore.h"
#include "appcore/update.h"
#include "appcore/verify.h"
#include "device/cmd.h"
#include "package/builder.h"
#include "sim.h"
#include "support/log.h"
#include "support/mem.h"
#include "testpackages.h"
#include "testutil.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testutil::pattern;

// Hosts a run without a window: texts kept, provinces never chosen.
class QuietHost : public UpdateHost {
  public:
    std::string file;
    DeviceLink* deviceLink = nullptr;
    std::vector<std::string> texts;
    std::string localFile() override { return file; }
    DeviceLink* link() override { return deviceLink; }
    void setButtonsEnabled(bool) override {}
    void setProgressText(const char* text) override { texts.push_back(text); }
    void setProgressRange(uint32_t) override {}
    void setProgressPosition(uint32_t) override {}
    int selectProvinces(UpdatePackage*, uint32_t, int32_t*, int*) override { return 1; }
    void showResult(bool, const std::string&) override {}
};

class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        ZK_Log_setSink(nullptr, nullptr);
        SimConfig config;
        config.name = "trust-test";
        sim = ZK_Sim_create(config);
        ASSERT_NE(sim, nullptr);
        ZK_Sim_plug(sim);
        host.deviceLink = ZK_Link_create(nullptr, nullptr, ZK_Update_onWriteProgress, &host);
        int hid = 0;
        ASSERT_EQ(ZK_Link_attach(host.deviceLink, ZK_Sim_path(sim).c_str(), &hid), ZK_ATTACH_OK);
        ZK_Sim_clearTraffic(sim);
    }
    void TearDown() override {
        ZK_Link_release(host.deviceLink);
        ZK_Sim_destroy(sim);
        ZK_Log_setSink(ZK_Log_consoleSink, nullptr);
    }
    DeviceLink* link() { return host.deviceLink; }
    // A GHW7 package (502 layout) with a GPS region that ends inside a page.
    std::string package() {
        PackageBuilder b;
        ZK_Builder_init(&b, ZK_TRAILER_520);
        ZK_Builder_setTitle(&b, "TAVO trust");
        b.regions[ZK_SLOT_BOOT] = {boot.data(), (uint32_t)boot.size(), 1, 0, 0};
        b.regions[ZK_SLOT_VOICE] = {voice.data(), (uint32_t)voice.size(), 0, 0, 0};
        b.regions[ZK_SLOT_GPS] = {gps.data(), (uint32_t)gps.size(), 1, 0, 0};
        BuildProgram program{};
        std::memcpy(program.entry.board, "GHW7", 4);
        program.entry.layout502 = 1;
        program.image = image.data();
        program.imageSize = (uint32_t)image.size();
        program.scramble = 1;
        b.programs = {1, 1, &program};
        std::string path = dir.file("trust.dzk");
        EXPECT_EQ(ZK_Builder_write(&b, path.c_str(), nullptr), 1);
        return path;
    }
    UpdateOutcome update(const UpdateRunOptions& options = {}) {
        host.file = package();
        UpdateOutcome o = ZK_Update_run(host, options);
        ZK_Sim_clearTraffic(sim);
        return o;
    }
    std::vector<SimTraffic> sent(uint8_t code) const {
        std::vector<SimTraffic> out;
        for (const SimTraffic& t : ZK_Sim_traffic(sim))
            if (t.code == code)
                out.push_back(t);
        return out;
    }
    size_t flashChanges() const { return sent(ZK_CMD_WRITE).size() + sent(ZK_CMD_ERASE).size(); }
    BackupImage backupOfDevice() {
        BackupImage b;
        std::string why;
        EXPECT_EQ(ZK_Backup_readFlash(link(), &b.image, &b.header, &why), ZK_BACKUP_OK) << why;
        ZK_Sim_clearTraffic(sim);
        return b;
    }

    testutil::TempDir dir;
    SimDevice* sim = nullptr;
    QuietHost host;
    std::vector<uint8_t> boot = pattern(0x800, 1), voice = pattern(0x2000, 2),
                         gps = pattern(0x3010, 3), image = pattern(0x1000, 5);
};

BackupHeader sampleHeader() {
    BackupHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.board, "GHW7", 4);
    h.bootVersion = 1046;
    h.flashSize = 0x800000;
    h.layout502 = 1;
    h.programVersion = 0xA1B2C3D4;
    h.toolVersion = 425;
    h.time = -0x123456789LL; // before 1970, and wider than 32 bits
    for (size_t i = 0; i < sizeof h.sha256; ++i)
        h.sha256[i] = (uint8_t)(i * 7 + 1);
    for (size_t i = 0; i < sizeof h.clientBlock; ++i)
        h.clientBlock[i] = (uint8_t)(255 - i);
    return h;
}

TEST(BackupHeader, RoundTrip) {
    BackupHeader h = sampleHeader();
    uint8_t bytes[ZK_BACKUP_HEADER_BYTES];
    ZK_Backup_buildHeader(h, bytes);
    BackupHeader back;
    std::string why;
    ASSERT_TRUE(ZK_Backup_parseHeader(bytes, sizeof bytes, &back, &why)) << why;
    EXPECT_EQ(std::memcmp(&h, &back, sizeof h), 0);
    uint8_t again[ZK_BACKUP_HEADER_BYTES];
    ZK_Backup_buildHeader(back, again);
    EXPECT_EQ(std::memcmp(bytes, again, sizeof bytes), 0);
    EXPECT_EQ(std::string((const char*)bytes, 8), "KORVBKUP");
}

// Each case damages a good header; the CRC is made right again where the
// case is about a field, so that the field's own check is what refuses it.
TEST(BackupHeader, RefusesWhatIsNotAnIntactHeaderOfThisVersion) {
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        bool fixCrc;
        size_t size;
        const char* why;
    } cases[] = {
        {"magic", 0, 0x564B524B, true, 512, "not a backup file"},
        {"version", 8, 2, true, 512, "version 2"},
        {"header length", 12, 1024, true, 512, "length"},
        {"a board byte", 16, 0x37574846, false, 512, "check sum"},
        {"flash size 0", 24, 0, true, 512, "flash size"},
        {"flash size off the sectors", 24, 0x800100, true, 512, "flash size"},
        {"flash size beyond 256 MiB", 24, 0x10001000, true, 512, "flash size"},
        {"layout 2", 28, 2, true, 512, "layout"},
        {"cut short", 0, 0x564B524F, false, 511, "cut short"},
    };
    for (const Case& c : cases) {
        uint8_t bytes[ZK_BACKUP_HEADER_BYTES];
        ZK_Backup_buildHeader(sampleHeader(), bytes);
        if (c.size == sizeof bytes) {
            ZK_Bytes_putU32le(bytes + c.offset, c.value);
            if (c.fixCrc)
                ZK_Bytes_putU32le(bytes + 508, (uint32_t)crc32(0L, bytes, 508));
        }
        BackupHeader out;
        std::string why;
        EXPECT_FALSE(ZK_Backup_parseHeader(bytes, c.size, &out, &why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// A whole file: its image must be exactly as long as the header says and
// match its digest.
TEST(BackupHeader, TheImageMustMatchItsLengthAndDigest) {
    BackupHeader h = sampleHeader();
    h.flashSize = 0x2000;
    std::vector<uint8_t> image = pattern(h.flashSize, 9);
    ASSERT_TRUE(ZK_Digest_sha256(image.data(), image.size(), h.sha256));
    std::vector<uint8_t> file(ZK_BACKUP_HEADER_BYTES);
    ZK_Backup_buildHeader(h, file.data());
    file.insert(file.end(), image.begin(), image.end());
    BackupHeader out;
    std::string why;
    ASSERT_TRUE(ZK_Backup_parse(file.data(), file.size(), &out, &why)) << why;

    std::vector<uint8_t> flipped = file;
    flipped[ZK_BACKUP_HEADER_BYTES + 0x1234] ^= 0x10;
    EXPECT_FALSE(ZK_Backup_parse(flipped.data(), flipped.size(), &out, &why));
    EXPECT_NE(why.find("SHA-256"), std::string::npos) << why;
    std::vector<uint8_t> longer = file;
    longer.push_back(0);
    EXPECT_FALSE(ZK_Backup_parse(longer.data(), longer.size(), &out, &why));
    EXPECT_NE(why.find("bytes added"), std::string::npos) << why;
    EXPECT_FALSE(ZK_Backup_parse(file.data(), file.size() - 1, &out, &why));
    EXPECT_NE(why.find("cut short"), std::string::npos) << why;

    // The same rules for a file on disk, which is read no further than its header allows.
    testutil::TempDir dir;
    struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        bool ok;
    } files[] = {{"good", &file, true}, {"flipped", &flipped, false}, {"longer", &longer, false}};
    for (const auto& f : files) {
        testutil::writeFile(dir.file(f.name), *f.bytes);
        BackupImage loaded;
        EXPECT_EQ(ZK_Backup_load(dir.file(f.name), &loaded, &why), f.ok) << f.name << ": " << why;
        if (f.ok) {
            EXPECT_EQ(loaded.image, image);
        } else {
            EXPECT_EQ(why.rfind(dir.file(f.name) + ": ", 0), 0u) << why;
        }
    }
    BackupImage loaded;
    EXPECT_FALSE(ZK_Backup_load(dir.path(), &loaded, &why)); // a directory
    EXPECT_FALSE(ZK_Backup_load(dir.file("missing"), &loaded, &why));
}

// A region of 5000 bytes is written as 5120: the last 120 must read as 0xFF.
TEST(VerifyCompare, CountsDifferencesInTheDataAndThePadding) {
    const std::vector<uint8_t> sent = pattern(5000, 11);
    struct Case {
        std::vector<uint32_t> changed;
        uint32_t first;
    } cases[] = {
        {{}, 0},
        {{4095, 4096}, 4095}, // on both sides of a piece the comparison takes whole
        {{5000}, 5000},       // the first padding byte
        {{0, 5119}, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> read = sent;
        read.resize(5120, 0xFF);
        for (uint32_t at : c.changed)
            read[at] ^= 0x80;
        VerifyRow row = ZK_Verify_compare("gps", 0x21000, read.data(), 5120, sent.data(), 5000);
        EXPECT_EQ(row.equal, c.changed.empty());
        EXPECT_EQ(row.differingBytes, c.changed.size());
        EXPECT_EQ(row.firstDifference, c.changed.empty() ? 0 : 0x21000 + c.first);
        EXPECT_EQ(row.length, 5120u);
    }
}

// The fuzz target's committed seed is a whole, intact backup.
TEST(BackupHeader, TheFuzzSeedIsAWholeBackup) {
    auto seed = testutil::readFile(std::string(KORVANA_SOURCE_DIR) +
                                   "/tests/fuzz/corpus/backup/small.backup");
    BackupHeader header;
    std::string why;
    ASSERT_TRUE(ZK_Backup_parse(seed.data(), seed.size(), &header, &why)) << why;
    EXPECT_EQ(header.flashSize, 4096u);
}

// As fast as the protocol allows: the whole flash under one read command.
TEST_F(Trust, BackupReadsTheWholeFlashWithOneCommand) {
    BackupOutcome outcome;
    std::string path = dir.file("device.backup");
    ASSERT_EQ(ZK_Backup_take(link(), path, &outcome), ZK_BACKUP_OK) << outcome.cause;
    auto traffic = ZK_Sim_traffic(sim);
    ASSERT_EQ(traffic.size(), 1u);
    EXPECT_EQ(traffic[0].code, ZK_CMD_READ);
    EXPECT_EQ(traffic[0].paramA, 0u);
    EXPECT_EQ(traffic[0].paramB, 0x800000u / 256);
    EXPECT_EQ(traffic[0].mode, 0);

    BackupImage loaded;
    std::string why;
    ASSERT_TRUE(ZK_Backup_load(path, &loaded, &why)) << why;
    EXPECT_EQ(loaded.image, ZK_Sim_readFlash(sim, 0, 0x800000));
    EXPECT_EQ(std::string(loaded.header.board, 4), "GHW7");
    EXPECT_EQ(loaded.header.flashSize, 0x800000u);
    EXPECT_EQ(loaded.header.layout502, 1u);
    EXPECT_EQ(loaded.header.bootVersion, 1046u);
    EXPECT_EQ(std::memcmp(loaded.header.clientBlock, "TAVO GPS Warner GHW7", 20), 0);
}

// A read that loses its reply leaves no file, and an earlier one whole.
TEST_F(Trust, AFailedBackupLeavesNoFile) {
    std::string path = dir.file("device.backup");
    testutil::writeText(path, "earlier");
    SimFault lost;
    lost.kind = SIM_FAULT_NO_REPLY;
    lost.onCode = ZK_CMD_READ;
    ZK_Sim_injectFault(sim, lost);
    BackupOutcome outcome;
    EXPECT_EQ(ZK_Backup_take(link(), path, &outcome), ZK_BACKUP_READ_FAILED);
    EXPECT_NE(outcome.cause.find("did not answer"), std::string::npos) << outcome.cause;
    EXPECT_NE(outcome.cause.find("reading the flash area at 0x0"), std::string::npos);
    auto kept = testutil::readFile(path);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
}

// Verify reads each region the update wrote with one command of its length,
// in the write's mode, and nothing else.
TEST_F(Trust, VerifyReadsEachWrittenRegionOnce) {
    ASSERT_TRUE(update().success);
    PackageCheck checked;
    ASSERT_EQ(ZK_Update_checkPackage(host.file, &checked), ZK_PACKAGE_USABLE);
    VerifyReport report;
    UpdatePlan plan;
    EXPECT_EQ(ZK_Verify_package(link(), checked.package, {}, &report, &plan), ZK_VERIFY_EQUAL)
        << report.cause;
    ZK_Package_close(checked.package);

    std::vector<std::string> regions;
    for (const VerifyRow& row : report.rows) {
        regions.push_back(row.region);
        EXPECT_TRUE(row.equal) << row.region;
    }
    // The package has no radar-mute or update-tool data: nothing of them is written.
    EXPECT_EQ(regions, (std::vector<std::string>{"gps", "voice", "app flag", "program", "boot"}));
    auto traffic = ZK_Sim_traffic(sim);
    ASSERT_EQ(traffic.size(), report.rows.size());
    for (size_t i = 0; i < traffic.size(); ++i) {
        EXPECT_EQ(traffic[i].code, ZK_CMD_READ);
        EXPECT_EQ(traffic[i].paramA * 256, report.rows[i].address);
        EXPECT_EQ(traffic[i].paramB * 256, report.rows[i].length);
    }
    // The GPS region is 0x3010 bytes: its write, and so its read, covers the
    // padding up to 0x3100; the data regions go in mode 1, the boot loader in 0.
    EXPECT_EQ(report.rows[0].length, 0x3100u);
    EXPECT_EQ(traffic[0].mode, 1);
    EXPECT_EQ(traffic.back().mode, 0);
}

// A changed byte is found where it is, and so is one in the padding.
TEST_F(Trust, VerifyNamesTheFirstDifferenceAndCountsThem) {
    ASSERT_TRUE(update().success);
    PackageCheck checked;
    ASSERT_EQ(ZK_Update_checkPackage(host.file, &checked), ZK_PACKAGE_USABLE);
    UpdatePlan plan;
    VerifyReport report;
    ASSERT_EQ(ZK_Verify_package(link(), checked.package, {}, &report, &plan), ZK_VERIFY_EQUAL);
    const uint32_t gpsAt = report.rows[0].address;
    uint8_t changed = (uint8_t)(gps[0x20] ^ 0x01), notErased = 0x00;
    ZK_Sim_writeFlash(sim, gpsAt + 0x20, &changed, 1);
    ZK_Sim_writeFlash(sim, gpsAt + 0x3050, &notErased, 1);
    EXPECT_EQ(ZK_Verify_package(link(), checked.package, {}, &report), ZK_VERIFY_DIFFERS);
    ZK_Package_close(checked.package);
    EXPECT_FALSE(report.rows[0].equal);
    EXPECT_EQ(report.rows[0].firstDifference, gpsAt + 0x20);
    EXPECT_EQ(report.rows[0].differingBytes, 2u);
    for (size_t i = 1; i < report.rows.size(); ++i)
        EXPECT_TRUE(report.rows[i].equal) << report.rows[i].region;
    EXPECT_NE(report.cause.find("gps differs at"), std::string::npos) << report.cause;
}

// The update's own read-back: a write the device stored wrongly fails the
// run although every command succeeded; the backup comes before any write.
TEST_F(Trust, UpdateBacksUpFirstAndVerifiesAfterItsWrite) {
    UpdateRunOptions options;
    options.verify = true;
    options.backupFile = dir.file("before.backup");
    auto before = ZK_Sim_readFlash(sim, 0, 0x800000);
    UpdateOutcome o = update(options);
    ASSERT_TRUE(o.success) << o.cause;
    EXPECT_EQ(o.backup.result, ZK_BACKUP_OK);
    EXPECT_EQ(o.verify.result, ZK_VERIFY_EQUAL);
    BackupImage saved;
    std::string why;
    ASSERT_TRUE(ZK_Backup_load(options.backupFile, &saved, &why)) << why;
    EXPECT_EQ(saved.image, before);
    auto at = [&](const char* text) {
        return std::find(host.texts.begin(), host.texts.end(), text) - host.texts.begin();
    };
    EXPECT_LT(at(ZK_TEXT_BACKING_UP), at(ZK_TEXT_UPDATING));
    EXPECT_LT(at(ZK_TEXT_UPDATING), at(ZK_TEXT_VERIFYING));
    EXPECT_LT(at(ZK_TEXT_VERIFYING), (long)host.texts.size());

    SimFault corrupt;
    corrupt.kind = SIM_FAULT_CORRUPT_WRITE;
    corrupt.onCode = ZK_CMD_WRITE;
    corrupt.skipCommands = 1; // the main setting goes first, then the GPS data
    ZK_Sim_injectFault(sim, corrupt);
    options.backupFile.clear();
    o = update(options);
    EXPECT_FALSE(o.success);
    EXPECT_TRUE(o.wrote);
    EXPECT_EQ(o.text, "Update Failed!");
    EXPECT_EQ(o.verify.result, ZK_VERIFY_DIFFERS);
    EXPECT_NE(o.cause.find("gps differs"), std::string::npos) << o.cause;
}

TEST_F(Trust, ABackupThatCannotBeWrittenStopsTheUpdateBeforeItWrites) {
    UpdateRunOptions options;
    options.backupFile = dir.path(); // a directory
    host.file = package();
    UpdateOutcome o = ZK_Update_run(host, options);
    EXPECT_FALSE(o.success);
    EXPECT_FALSE(o.wrote);
    EXPECT_EQ(o.backup.result, ZK_BACKUP_WRITE_FAILED);
    EXPECT_NE(o.cause.find("nothing was written"), std::string::npos) << o.cause;
    EXPECT_EQ(flashChanges(), 0u);
}

// The update's writes in the update's order, boot last; then one read of
// everything, the information read and the complete command.
TEST_F(Trust, RestoreWritesInTheUpdatesOrderAndReadsBack) {
    BackupImage backup = backupOfDevice();
    auto damage = pattern(0x3000, 77);
    ZK_Sim_writeFlash(sim, 0x0, damage.data(), 0x1000);
    ZK_Sim_writeFlash(sim, 0x1E000, damage.data(), 0x1000);
    ZK_Sim_writeFlash(sim, 0x600000, damage.data(), 0x3000);
    RestoreOutcome out;
    ASSERT_EQ(ZK_Restore_run(link(), backup, &out), ZK_RESTORE_OK) << out.cause;
    EXPECT_EQ(ZK_Sim_readFlash(sim, 0, 0x800000), backup.image);

    auto traffic = ZK_Sim_traffic(sim);
    std::vector<uint32_t> written;
    size_t firstRead = traffic.size();
    for (size_t i = 0; i < traffic.size(); ++i) {
        if (traffic[i].code == ZK_CMD_WRITE) {
            EXPECT_LT(i, firstRead) << "a write after the read-back";
            written.push_back(traffic[i].paramA * 256);
            EXPECT_EQ(traffic[i].mode, 0);
            EXPECT_EQ(traffic[i].paramC, 0u); // plain data, summed as sent
            EXPECT_EQ(traffic[i].status, 0u);
        } else if (traffic[i].code == ZK_CMD_READ && firstRead == traffic.size()) {
            firstRead = i;
            EXPECT_EQ(traffic[i].paramB, 0x800000u / 256);
        }
    }
    EXPECT_EQ(written, (std::vector<uint32_t>{0x19000, 0x21000, 0x8000, 0x9000, 0x0}));
    EXPECT_EQ(sent(ZK_CMD_ERASE).size(), 0u);
    EXPECT_EQ(traffic.back().code, ZK_CMD_COMPLETE);
    ASSERT_EQ(out.rows.size(), 5u);
    for (const VerifyRow& row : out.rows)
        EXPECT_TRUE(row.equal) << row.region;
}

TEST(RestoreAreas, CoverTheFlashOnceWithTheBootLoaderLast) {
    for (uint32_t layout : {0u, 1u})
        for (uint32_t size : {0x10000u, 0x800000u, 0x1000000u}) {
            std::vector<RestoreArea> areas = ZK_Restore_areas(size, layout);
            ASSERT_FALSE(areas.empty());
            EXPECT_STREQ(areas.back().name, "boot");
            std::vector<int> covered(size / 4096, 0);
            for (const RestoreArea& a : areas) {
                EXPECT_EQ(a.address % 4096, 0u);
                EXPECT_EQ(a.size % 4096, 0u);
                for (uint32_t s = a.address / 4096; s < (a.address + a.size) / 4096; ++s)
                    ++covered[s];
            }
            EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), (long)covered.size())
                << size << " layout " << layout;
        }
}

// Another board, flash size or layout, or a client this build refuses: the
// device is not sent a single command.
TEST_F(Trust, RestoreRefusesAnotherDeviceBeforeSendingAnything) {
    const BackupImage good = backupOfDevice();
    struct Case {
        const char* what;
        int result;
        const char* names;
    } cases[] = {
        {"board", ZK_RESTORE_OTHER_DEVICE, "board TQMB, 8 MiB of flash, 502 layout"},
        {"flash size", ZK_RESTORE_OTHER_DEVICE, "board GHW7, 16 MiB of flash, 502 layout"},
        {"layout", ZK_RESTORE_OTHER_DEVICE, "board GHW7, 8 MiB of flash, legacy layout"},
        {"client", ZK_RESTORE_OTHER_CLIENT, "client"},
    };
    for (const Case& c : cases) {
        BackupImage b = good;
        std::string what = c.what;
        if (what == "board")
            std::memcpy(b.header.board, "TQMB", 4);
        if (what == "flash size") {
            b.header.flashSize = 0x1000000;
            b.image.resize(0x1000000, 0xFF);
        }
        if (what == "layout")
            b.header.layout502 = 0;
        if (what == "client")
            std::memcpy(b.image.data() + 0x1F000, "Kelvoran\0", 9);
        RestoreOutcome out;
        EXPECT_EQ(ZK_Restore_run(link(), b, &out), c.result) << c.what;
        EXPECT_FALSE(out.wrote);
        EXPECT_NE(out.cause.find(c.names), std::string::npos) << out.cause;
        if (c.result == ZK_RESTORE_OTHER_DEVICE) {
            EXPECT_NE(out.cause.find("this device is board GHW7, 8 MiB of flash, 502 layout"),
                      std::string::npos)
                << out.cause;
        }
        EXPECT_TRUE(ZK_Sim_traffic(sim).empty()) << c.what;
    }
    // The user may say it is this device after all: never for another flash size.
    RestoreRequest sameDevice;
    sameDevice.otherBoard = true;
    BackupImage bigger = good;
    bigger.header.flashSize = 0x1000000;
    bigger.image.resize(0x1000000, 0xFF);
    RestoreOutcome out;
    EXPECT_EQ(ZK_Restore_run(link(), bigger, &out, sameDevice), ZK_RESTORE_OTHER_DEVICE);
    EXPECT_TRUE(ZK_Sim_traffic(sim).empty());
    BackupImage otherBoard = good;
    std::memcpy(otherBoard.header.board, "GHW2", 4);
    otherBoard.header.layout502 = 0;
    EXPECT_EQ(ZK_Restore_run(link(), otherBoard, &out, sameDevice), ZK_RESTORE_OK) << out.cause;
}

// A lost or refused reply anywhere ends the restore with its cause; it never
// reports success, and it says the device was written once a write went out.
TEST_F(Trust, RestoreFailuresKeepTheirCause) {
    const BackupImage backup = backupOfDevice();
    struct Case {
        SimFaultKind kind;
        uint8_t code;
        int skip;
        int result;
        const char* cause;
    } cases[] = {
        {SIM_FAULT_NO_REPLY, ZK_CMD_WRITE, 0, ZK_RESTORE_WRITE_FAILED,
         "did not answer within 1000 ms during the settings write"},
        {SIM_FAULT_NO_REPLY, ZK_CMD_WRITE, 4, ZK_RESTORE_WRITE_FAILED, "during the boot write"},
        {SIM_FAULT_STATUS, ZK_CMD_WRITE, 1, ZK_RESTORE_WRITE_FAILED, "refused the command"},
        {SIM_FAULT_NO_REPLY, ZK_CMD_READ, 0, ZK_RESTORE_READ_FAILED, "while reading the flash"},
        {SIM_FAULT_CORRUPT_WRITE, ZK_CMD_WRITE, 1, ZK_RESTORE_NOT_KEPT, "data differs at"},
    };
    for (const Case& c : cases) {
        SimFault f;
        f.kind = c.kind;
        f.onCode = c.code;
        f.skipCommands = c.skip;
        f.delayMs = 0;
        ZK_Sim_clearFaults(sim);
        ZK_Sim_injectFault(sim, f);
        RestoreOutcome out;
        EXPECT_EQ(ZK_Restore_run(link(), backup, &out), c.result) << c.cause;
        EXPECT_TRUE(out.wrote);
        EXPECT_NE(out.cause.find(c.cause), std::string::npos) << out.cause;
    }
    ZK_Sim_clearFaults(sim);
}

TEST(TrustTimes, ExpectedTimeCountsEveryReport) {
    // 8 MiB in one read: 131072 data reports, a command report and a reply.
    EXPECT_EQ(ZK_Backup_expectedMs(0x800000, 1.0), 131074u);
    EXPECT_EQ(ZK_Verify_expectedMs(0x100, 2, 0.5), 4u); // 4 data reports and 2 x 2

    EXPECT_EQ(ZK_Backup_expectedMs(0x800000, 0), 0u);
    // The writes and the read-back: twice the flash, five writes and a read.
    EXPECT_EQ(ZK_Restore_expectedMs(0x800000, 1, 1.0), 262144u + 12u);
}

} // namespace
