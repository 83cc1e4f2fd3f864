/*
 * Checks which H.264 encoder is picked for a recording and which command lines go with it, without
 * running a real encode. The fake probe answers each test encode by codec name and counts it, so a
 * test can assert both the choice and its cost in runs. choose_recording_encoder and
 * build_encoder_options draw on answers stored in the same probe, so the order of calls inside a
 * test decides the expected counts.
 */
#include "commands/capture/h264_encoder.hpp"

#include <gtest/gtest.h>
#include <set>

using namespace lorvek::commands;
using namespace lorvek::commands::capture;

namespace {

// A probe whose test encodes succeed only for the named encoders, counting every run.
struct FakeMachine {
    std::set<std::string> working;
    int runs = 0;
    // Captures this, so a FakeMachine has to stay at the address it was built at while its probe
    // is in use.
    EncoderProbe probe{[this](const std::vector<std::string>& args) {
        ++runs;
        // The codec name is the argument right after -c:v. A command without that flag still
        // counts as a run but fails.
        auto it = std::find(args.begin(), args.end(), "-c:v");
        return it != args.end() && working.count(*(it + 1)) > 0;
    }};
};

}  // namespace

TEST(EncoderChoice, MachineWithoutHardwareEncoderFallsBackToX264WithReasons) {
    FakeMachine m;
    auto [enc, info] = choose_recording_encoder(EncoderPreference::automatic, m.probe);
    EXPECT_EQ(enc, H264Encoder::x264);
    EXPECT_EQ(to_json(info)["label"], "CPU \u00b7 x264");
    EXPECT_EQ(to_json(info)["kind"], "cpu");
    EXPECT_EQ(info.reason, std::string(kReasonNoHardwareAtStart));
    EXPECT_EQ(m.runs, 4);  // all four candidates tried once
    EXPECT_FALSE(m.probe.knows_options());  // gpu and cpu not asked yet

    auto options = to_json(build_encoder_options(m.probe));
    EXPECT_EQ(options["backend"], "wgc:windows");
    // The settings list is checked against a different reason constant than the start of a
    // recording above, although the same failed probes lie behind both.
    EXPECT_EQ(options["auto"]["reason"], std::string(kReasonNoHardware));
    ASSERT_EQ(options["options"].size(), 4u);
    std::vector<std::pair<std::string, bool>> avail;
    for (const auto& o : options["options"]) avail.emplace_back(o["preference"], o["available"]);
    EXPECT_EQ(avail, (std::vector<std::pair<std::string, bool>>{
                         {"auto", true}, {"gpu", false}, {"vulkan", false}, {"cpu", true}}));
    EXPECT_EQ(options["options"][1]["choice"]["reason"], std::string(kReasonNoHardware));
    EXPECT_EQ(options["options"][3]["choice"]["reason"], std::string(kReasonChosenInSettings));
    // auto was cached by the start; gpu probed once more here; vulkan reuses auto; cpu runs nothing.
    EXPECT_EQ(m.runs, 8);
    EXPECT_TRUE(m.probe.knows_options());  // every later call is answered from what is stored
    build_encoder_options(m.probe);
    choose_recording_encoder(EncoderPreference::vulkan, m.probe);
    EXPECT_EQ(m.runs, 8);  // a stored "none" is an answer too
}

TEST(EncoderChoice, FirstWorkingCandidateWinsAndLaterOnesAreNotTried) {
    FakeMachine m;
    // Two encoders would work; the single run below shows that nvenc is tried first and ends the
    // search.
    m.working = {"h264_nvenc", "h264_qsv"};
    auto [enc, info] = choose_recording_encoder(EncoderPreference::gpu, m.probe);
    EXPECT_EQ(enc, H264Encoder::nvenc);
    EXPECT_EQ(m.runs, 1);

    FakeMachine amf;
    amf.working = {"h264_amf"};
    auto options = build_encoder_options(amf.probe);
    EXPECT_EQ(to_json(options.automatic).dump(),
              R"({"kind":"gpu","label":"GPU · AMF","reason":null,"codec":"h264_amf","on_cpu":false})");
    EXPECT_TRUE(options.options[1].available);
    EXPECT_EQ(options.options[1].choice, options.automatic);
    // Vulkan does not work here, so its row is unavailable and carries the automatic choice, AMF,
    // instead of dropping to the CPU.
    EXPECT_FALSE(options.options[2].available);
    EXPECT_EQ(options.options[2].choice, options.automatic);
    EXPECT_EQ(options.options[3].choice.codec, "libx264");
}

TEST(EncoderChoice, CpuPreferenceRunsNoProcess) {
    FakeMachine m;
    // A working hardware encoder is offered on purpose: the cpu preference must win without asking
    // the probe.
    m.working = {"h264_nvenc"};
    auto [enc, info] = choose_recording_encoder(EncoderPreference::cpu, m.probe);
    EXPECT_EQ(enc, H264Encoder::x264);
    EXPECT_EQ(info.reason, std::string(kReasonChosenInSettings));
    EXPECT_EQ(m.runs, 0);
}

TEST(EncoderArgs, QualityListsAndProbeCommandLine) {
    using V = std::vector<std::string>;
    // The mf scale runs the other way from its input: 23 gives 54 and 50 gives 1, while x264 and
    // nvenc pass the number on unchanged.
    EXPECT_EQ(encoder_quality_args(H264Encoder::mf, 23), (V{"-hw_encoding", "1", "-rate_control", "quality", "-quality", "54"}));
    EXPECT_EQ(encoder_quality_args(H264Encoder::mf, 50).back(), "1");
    EXPECT_EQ(encoder_quality_args(H264Encoder::x264, 26), (V{"-preset", "veryfast", "-crf", "26"}));
    EXPECT_EQ(encoder_quality_args(H264Encoder::nvenc, 20), (V{"-preset", "p4", "-rc", "vbr", "-cq", "20", "-b:v", "0"}));
    // Generated black frames go to the null output, so the probe needs no screen and leaves no
    // file. The source would give 6 frames (0.2 s at 30 per second), but -frames:v ends it after
    // 3.
    EXPECT_EQ(probe_encode_args(H264Encoder::qsv),
              (V{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=black:s=320x240:r=30:d=0.2",
                 "-frames:v", "3", "-vf", "format=nv12", "-c:v", "h264_qsv", "-f", "null", "-"}));
}
