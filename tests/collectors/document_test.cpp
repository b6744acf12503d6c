/*
 * Checks to_json and serialize, which write metric records as compact JSON with keys in a fixed
 * order: sensors, cpuinfo, cpustats, memstats, storagestats. Absent optional values and non-finite
 * floats print as null, empty lists as [], and a sensor's path never appears. Each record
 * serializes to the same text alone as inside the document. serialize appends to the writer's
 * text, so two calls concatenate. The last test checks that CPUStats copies share no state with
 * their source.
 */
#include "collectors/mod.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vardek::collectors {
namespace {

// The records as they stand right after start-up: nothing has been measured yet.
struct FreshHost {
  // Every measured value is absent, as before the first refresh. Only the first core's maximum
  // frequency is known.
  std::vector<Sensor> sensors{
      {"coretemp", "Package id 0", "/sys/class/hwmon/hwmon1/temp1_input", std::nullopt},
      {"nvme", "unknown sensor", "/sys/class/hwmon/hwmon2/temp1_input", std::nullopt},
  };
  CPUInfo cpuinfo{"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz", 4, 8};
  CPUStats cpustats{std::nullopt,
                    {{0, std::nullopt, std::nullopt, 4000.0F}, {1, std::nullopt, std::nullopt, std::nullopt}}};
  MemStats memstats{16'658'911'232, 9'876'543'488};
  std::vector<DiskStats> disks{{"/", 250'790'436'864, 120'000'000'000}, {"/home", 1'000'000'000'000, 0}};

  MetricsSnapshot snapshot() const { return {sensors, cpuinfo, cpustats, memstats, disks}; }
};

TEST(MetricsDocument, FreshRecordsGiveNullInEveryOptionalPlace) {
  const FreshHost host;
  EXPECT_EQ(to_json(host.snapshot()),
            R"({"sensors":[{"device":"coretemp","label":"Package id 0","value":null},)"
            R"({"device":"nvme","label":"unknown sensor","value":null}],)"
            R"("cpuinfo":{"model":"Intel(R) Core(TM) i7-8550U CPU @ 1.80GHz","physical_cores":4,"logical_cores":8},)"
            R"("cpustats":{"total_usage":null,"cores":[)"
            R"({"id":0,"usage":null,"frequency_mhz":null,"max_frequency_mhz":4000.0},)"
            R"({"id":1,"usage":null,"frequency_mhz":null,"max_frequency_mhz":null}]},)"
            R"("memstats":{"total":16658911232,"availible":9876543488},)"
            R"("storagestats":[{"mount_point":"/","total":250790436864,"available":120000000000},)"
            R"({"mount_point":"/home","total":1000000000000,"available":0}]})");
}

TEST(MetricsDocument, MeasuredValuesAndOddTextAreWrittenExactly) {
  const std::vector<Sensor> sensors{
      {"acpitz", "Tab\there \"q\" back\\slash \x01", "/sys/class/hwmon/hwmon0/temp1_input", -5.0F},
      {"k10temp", "Tctl Température\x7F", "/sys/class/hwmon/hwmon3/temp1_input", 41.125F},
      {"broken", "inf", "/x/temp2_input", std::numeric_limits<float>::infinity()},
      {"broken", "nan", "/x/temp3_input", std::numeric_limits<float>::quiet_NaN()},
  };
  const CPUInfo cpuinfo{"AMD Ryzen 7 5800X 8-Core Processor", 8, 16};
  // The expected text shows 1234567.75F written as 1234567.8 and 1e13F as 1e+13, while integral
  // floats keep a .0.
  const CPUStats cpustats{100.0F, {{0, 12.5F, 800.0F, 3800.0F}, {7, 0.0F, 1234567.75F, 1e13F}}};
  // The largest uint64 is written in full digits, not as a float.
  const MemStats memstats{std::numeric_limits<std::uint64_t>::max(), 1};
  const std::vector<DiskStats> disks{{"/mnt/my disk", 4096, 4096}};

  EXPECT_EQ(to_json({sensors, cpuinfo, cpustats, memstats, disks}),
            R"({"sensors":[{"device":"acpitz","label":"Tab\there \"q\" back\\slash \u0001","value":-5.0},)"
            "{\"device\":\"k10temp\",\"label\":\"Tctl Température\x7F\",\"value\":41.125},"
            R"({"device":"broken","label":"inf","value":null},{"device":"broken","label":"nan","value":null}],)"
            R"("cpuinfo":{"model":"AMD Ryzen 7 5800X 8-Core Processor","physical_cores":8,"logical_cores":16},)"
            R"("cpustats":{"total_usage":100.0,"cores":[)"
            R"({"id":0,"usage":12.5,"frequency_mhz":800.0,"max_frequency_mhz":3800.0},)"
            R"({"id":7,"usage":0.0,"frequency_mhz":1234567.8,"max_frequency_mhz":1e+13}]},)"
            R"("memstats":{"total":18446744073709551615,"availible":1},)"
            R"("storagestats":[{"mount_point":"/mnt/my disk","total":4096,"available":4096}]})");
}

TEST(MetricsDocument, EmptyListsAreEmptyArrays) {
  const std::vector<Sensor> sensors;
  const CPUInfo cpuinfo{"", 0, 0};
  // A default CPUStats has no total usage and no cores.
  const CPUStats cpustats;
  const MemStats memstats{1024, 512};
  const std::vector<DiskStats> disks;
  EXPECT_EQ(
      to_json({sensors, cpuinfo, cpustats, memstats, disks}),
      R"({"sensors":[],"cpuinfo":{"model":"","physical_cores":0,"logical_cores":0},)"
      R"("cpustats":{"total_usage":null,"cores":[]},"memstats":{"total":1024,"availible":512},"storagestats":[]})");
}

TEST(MetricsDocument, ARecordWritesTheSameAloneAsInsideTheDocument) {
  const FreshHost host;
  const std::string document = to_json(host.snapshot());
  platform::JsonWriter cpus;
  serialize(cpus, host.cpustats);
  platform::JsonWriter sensor;
  serialize(sensor, host.sensors[1]);
  // The core list and the lone sensor must each appear verbatim inside the document.
  EXPECT_NE(document.find(cpus.text), std::string::npos) << cpus.text;
  EXPECT_NE(document.find(sensor.text), std::string::npos) << sensor.text;
  EXPECT_EQ(sensor.text, R"({"device":"nvme","label":"unknown sensor","value":null})");
}

TEST(MetricsDocument, WritingTwiceGivesTheSameText) {
  const FreshHost host;
  const std::string first = to_json(host.snapshot());
  EXPECT_EQ(to_json(host.snapshot()), first);

  platform::JsonWriter writer;
  serialize(writer, host.snapshot());
  // serialize appends, so a second call on the same writer doubles the text with no separator.
  serialize(writer, host.snapshot());
  EXPECT_EQ(writer.text, first + first);
}

TEST(CPUStatsCopy, CopyAndSourceChangeIndependently) {
  CPUStats source{50.0F, {{0, 10.0F, 800.0F, 3000.0F}, {1, std::nullopt, 900.0F, 3000.0F}}};
  // Copies are independent: changing an optional, a core's fields or the core list on either side
  // leaves the other unchanged.
  CPUStats copy = source;

  source.total_usage.reset();
  source.cores[0].usage = 99.0F;
  source.cores[1].frequency_mhz.reset();
  source.cores.push_back({2, 1.0F, 1.0F, 1.0F});
  ASSERT_EQ(copy.cores.size(), 2U);
  EXPECT_EQ(copy.total_usage, 50.0F);
  EXPECT_EQ(copy.cores[0].usage, 10.0F);
  EXPECT_EQ(copy.cores[1].frequency_mhz, 900.0F);

  copy.cores[0].max_frequency_mhz = 1.0F;
  copy.cores.clear();
  ASSERT_EQ(source.cores.size(), 3U);
  EXPECT_EQ(source.cores[0].max_frequency_mhz, 3000.0F);
  EXPECT_EQ(source.cores[0].usage, 99.0F);
}

}  // namespace
}  // namespace vardek::collectors
