// Every remote procedure of the operations and data services against a controller whose replies the test
// writes: the request slots each procedure fills, and how each reply is checked and read, with the exact
// log lines of every failure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scripted_controller.h"
#include "test_support.h"
#include "varnik/oka_impl/oka_client.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka_impl {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::warn;
using test::LogLine;
using test::SeenRequest;
using DeviceParams = std::map<std::string, OperationsRPC::DeviceParamValue>;

// Everything a call may write, preset to values that a call which must not write them keeps.
struct Outputs {
    // ExpectUntouched builds a fresh Outputs and compares against it. Changing a preset here
    // therefore changes what a refused call must leave behind.
    std::vector<std::string> list{"old"};
    std::string text = "old";
    std::string tool_name = "old";
    oka::ToolParams tool{9.0, {9, 9, 9}, {9, 9, 9, 9, 9, 9}, {9, 9, 9, 9, 9, 9, 9}};
    // The preset has DoF 2 with two q_max entries and q_min left empty. A write into any limit
    // block then shows up, since ExpectUntouched checks that q_min is still empty.
    oka::RobotInfo info = [] {
        oka::RobotInfo preset{};
        preset.info_string = "old";
        preset.DoF = 2;
        preset.q_max = {1.0, 1.0};
        return preset;
    }();
    std::array<double, 7> pose{9, 9, 9, 9, 9, 9, 9};
    std::map<std::string, bool> devices{{"old", true}};
    // A successful device-parameter request replaces the whole map. DeviceParamsOfEveryKind
    // expects exactly five entries and no "old".
    DeviceParams params{{"old", 1}};
    std::pair<bool, std::vector<double>> reach{false, {9.0}};
    // Only plan_text_1, plan_value and plan_flag are preset, and ExpectPlanUntouched checks
    // exactly these three.
    oka::PlanInfo plan = [] {
        oka::PlanInfo preset{};
        preset.plan_text_1 = "old";
        preset.plan_value = 9.0;
        preset.plan_flag = true;
        return preset;
    }();
    std::array<double, 3> first{9, 9, 9};
    std::array<double, 3> second{9, 9, 9};
};

using OperationsReply = oka_msgs::msg::RPCReply;
using DataReply = varnik_uma_msgs::msg::RPCReply;

// Reply builders for the operations service.
test::ScriptedController::OperationsScript Accept(
    std::function<void(const SeenRequest&, OperationsReply&)> fill = {})
{
    // The reply carries the request's own procedure id so the client takes it as the answer to its
    // call. Returning true sends it, while a script returning false leaves the call unanswered, as
    // the time-out test relies on.
    return [fill](const SeenRequest& request, OperationsReply& reply) {
        reply.procedure_id(request.procedure_id);
        reply.success(true);
        if (fill) {
            fill(request, reply);
        }
        return true;
    };
}
test::ScriptedController::OperationsScript Refuse()
{
    // The id matches but success is false. The client logs kRejected and the call returns
    // GENERAL_FAULT.
    return [](const SeenRequest& request, OperationsReply& reply) {
        reply.procedure_id(request.procedure_id);
        reply.success(false);
        return true;
    };
}
// The client writes this debug line for a refused reply. Several malformed but accepted replies
// below expect the same line: no string, three integers, seven manipulability floats, success
// never set.
const LogLine kRejected{debug, "Remote procedure failed"};

struct OperationsCase {
    std::string name;
    std::function<QelState(OperationsRPC&, Outputs&)> call;
    test::ScriptedController::OperationsScript reply;
    int32_t code;
    std::vector<LogLine> logs; // exactly the lines the call writes
    std::function<void(const std::vector<SeenRequest>&)> check_requests;
    std::function<void(const Outputs&)> check_outputs;
};

// Plan, first and second are not compared here. The data cases check them with ExpectPlanUntouched
// or their own lambdas.
void ExpectUntouched(const Outputs& out)
{
    const Outputs fresh;
    EXPECT_EQ(out.list, fresh.list);
    EXPECT_EQ(out.text, fresh.text);
    EXPECT_EQ(out.tool_name, fresh.tool_name);
    EXPECT_EQ(out.tool.mass, fresh.tool.mass);
    EXPECT_EQ(out.tool.tcp_location, fresh.tool.tcp_location);
    EXPECT_EQ(out.info.info_string, fresh.info.info_string);
    EXPECT_EQ(out.info.DoF, fresh.info.DoF);
    EXPECT_EQ(out.info.DoF_e, fresh.info.DoF_e);
    EXPECT_EQ(out.info.q_max, fresh.info.q_max);
    // The preset q_min is empty, so any write into it is caught here.
    EXPECT_TRUE(out.info.q_min.empty());
    EXPECT_EQ(out.pose, fresh.pose);
    EXPECT_EQ(out.devices, fresh.devices);
    EXPECT_EQ(out.params, fresh.params);
    EXPECT_EQ(out.reach, fresh.reach);
}

void ExpectOneRequest(const std::vector<SeenRequest>& requests, uint16_t id)
{
    // ASSERT leaves only this helper. The caller's remaining checks still run after a wrong
    // request count.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].procedure_id, id);
}

// Only the procedure id, every other slot empty.
void ExpectBareRequest(const std::vector<SeenRequest>& requests, uint16_t id)
{
    ExpectOneRequest(requests, id);
    // r is used only after ExpectOneRequest. When that assertion fails, its return also ends this
    // helper's checks? No: it returns only from ExpectOneRequest, so the checks below still read
    // requests[0].
    const SeenRequest& r = requests[0];
    EXPECT_TRUE(r.int_args.empty());
    EXPECT_TRUE(r.float_args.empty());
    EXPECT_TRUE(r.string_args.empty());
    EXPECT_TRUE(r.long_string_arg.empty());
    EXPECT_TRUE(r.file_arg.empty());
    EXPECT_TRUE(r.tool_name.empty());
}

// Returns n consecutive floats from start, e.g. Iota(7, 1) is 1..7. Each parsed value then reveals
// its position in the reply.
std::vector<float> Iota(int n, float start = 0)
{
    std::vector<float> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(start + static_cast<float>(i));
    }
    return values;
}

// The four integers are read as DoF_e, DoF_m, DoF and a flag; the cases set a nonzero fourth
// integer where server_flag must come out true. The floats are 0, 1, 2, and so on.
void FillRobotInfo(OperationsReply& reply, std::vector<int32_t> ints, int floats)
{
    reply.string_container({"info"});
    reply.int_container(ints);
    reply.float_container(Iota(floats));
}

std::vector<OperationsCase> OperationsCases()
{
    std::vector<OperationsCase> cases;
    // 12000 characters are sent; the request at 509 shows the long string slot cut to 10000.
    const std::string long_text(12000, 'a');

    cases.push_back({"GeneralCallFillsEverySlotAndCutsTheStrings",
        [long_text](OperationsRPC& rpc, Outputs&) {
            // The file argument holds an embedded NUL in its seven bytes. The request shows only
            // "abc", so the file slot ends at the first NUL.
            return rpc.GeneralCall(procedure::kGlobalVariableAssignment, long_text, {1, -2}, {0.5f},
                {"x", "y"}, std::string("abc\0def", 7));
        },
        Accept(), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kGlobalVariableAssignment);
            EXPECT_EQ(r[0].long_string_arg, std::string(10000, 'a'));
            EXPECT_EQ(r[0].int_args, (std::vector<int32_t>{1, -2}));
            EXPECT_EQ(r[0].float_args, (std::vector<float>{0.5f}));
            EXPECT_EQ(r[0].string_args, (std::vector<std::string>{"x", "y"}));
            EXPECT_EQ(r[0].file_arg, "abc");
        },
        ExpectUntouched});
    cases.push_back({"GeneralCallLongStringEndsAtItsFirstNul",
        [](OperationsRPC& rpc, Outputs&) {
            // The long string slot also ends at its first NUL, so "ab\0cd" arrives as "ab".
            return rpc.GeneralCall(procedure::kExecutePrimitive, std::string("ab\0cd", 5), {}, {}, {}, "");
        },
        Accept(), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kExecutePrimitive);
            EXPECT_EQ(r[0].long_string_arg, "ab");
        },
        nullptr});
    cases.push_back({"GeneralCallRefused",
        [](OperationsRPC& rpc, Outputs&) { return rpc.GeneralCall(procedure::kEnable, "", {}, {}, {}, ""); },
        Refuse(), GENERAL_FAULT, {kRejected}, nullptr, nullptr});
    cases.push_back({"SwitchCtrlModeSendsTheModeAsItsOnlyArgument",
        [](OperationsRPC& rpc, Outputs&) { return rpc.SwitchCtrlMode(qel::ExtCtrlMode::AUTO_RECOVERY); },
        Accept(), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kSwitchCtrlMode);
            // The mode travels as its integer value, 12 for AUTO_RECOVERY, with every other slot
            // empty.
            EXPECT_EQ(r[0].int_args, std::vector<int32_t>{12});
            EXPECT_TRUE(r[0].float_args.empty());
            EXPECT_TRUE(r[0].string_args.empty());
            EXPECT_TRUE(r[0].long_string_arg.empty());
        },
        nullptr});
    cases.push_back({"StringListReplaced",
        [](OperationsRPC& rpc, Outputs& out) {
            return rpc.RequestStringList(procedure::kPlanList, out.list);
        },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // The accepted list replaces the preset {"old"} entirely.
            reply.string_container({"p1", "p2"});
        }),
        GENERAL_OK, {}, [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kPlanList); },
        [](const Outputs& out) {
            EXPECT_EQ(out.list, (std::vector<std::string>{"p1", "p2"}));
        }});
    cases.push_back({"StringListRefusedKeepsTheList",
        [](OperationsRPC& rpc, Outputs& out) {
            return rpc.RequestStringList(procedure::kGlobalVariableList, out.list);
        },
        Refuse(), GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});
    cases.push_back(
        {"ServerVersion", [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestServerVersion(out.text); },
            Accept([](const SeenRequest&, OperationsReply& reply) {
                // Only the first string is taken as the version, and "x" is ignored. A successful
                // sync writes two debug lines.
                reply.string_container({"v1.8", "x"});
            }),
            GENERAL_OK,
            {{debug, "Received OKA version = v1.8"}, {debug, "[varnik::oka::Robot] Synced server version"}},
            [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kServerVersion); },
            [](const Outputs& out) { EXPECT_EQ(out.text, "v1.8"); }});
    // Accept() adds no containers, so an accepted reply with no string at all is rejected like a
    // refusal.
    cases.push_back({"ServerVersionWithoutAnyString",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestServerVersion(out.text); }, Accept(),
        GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});

    // Robot information: DoF_e 1 + DoF_m 7 = DoF 8, and 4 blocks of 8 floats.
    cases.push_back({"RobotInfoFillsFourLimitBlocks",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // DoF_e 1 + DoF_m 7 = DoF 8, and 32 floats = 4 blocks × 8 in the order q_max, q_min,
            // dq_max, tau_max. Iota makes q_max[7] = 7, q_min[0] = 8, dq_max[0] = 16 and
            // tau_max[7] = 31.
            FillRobotInfo(reply, {1, 7, 8, 5}, 32);
        }),
        GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kRobotInfo); },
        [](const Outputs& out) {
            EXPECT_EQ(out.info.info_string, "info");
            EXPECT_EQ(out.info.DoF_e, 1);
            EXPECT_EQ(out.info.DoF_m, 7);
            EXPECT_EQ(out.info.DoF, 8);
            EXPECT_TRUE(out.info.server_flag);
            ASSERT_EQ(out.info.q_max.size(), 8u);
            ASSERT_EQ(out.info.q_min.size(), 8u);
            ASSERT_EQ(out.info.dq_max.size(), 8u);
            ASSERT_EQ(out.info.tau_max.size(), 8u);
            EXPECT_EQ(out.info.q_max[0], 0.0);
            EXPECT_EQ(out.info.q_max[7], 7.0);
            EXPECT_EQ(out.info.q_min[0], 8.0);
            EXPECT_EQ(out.info.dq_max[0], 16.0);
            EXPECT_EQ(out.info.tau_max[7], 31.0);
        }});
    cases.push_back({"RobotInfoWrongFloatCountLeavesTheRecord",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // 31 floats cannot make four blocks of 8. This is the one robot-information failure
            // logged at error level.
            FillRobotInfo(reply, {1, 7, 8, 0}, 31);
        }),
        GENERAL_FAULT, {{err, "[varnik::oka::Robot] Concatenated float container has invalid total size"}},
        nullptr, ExpectUntouched});
    cases.push_back({"RobotInfoCountsDoNotAddUp",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // 1 + 7 = 8 differs from DoF 9. The 36 floats are exactly 4 × 9, so the sum check
            // alone refuses the reply.
            FillRobotInfo(reply, {1, 7, 9, 0}, 36);
        }),
        GENERAL_FAULT, {{debug, "DoF_e + DoF_m != DoF"}}, nullptr, ExpectUntouched});
    cases.push_back({"RobotInfoNegativeAxisCount",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // -1 + 3 = 2 does add up and 8 floats = 4 × 2, so only the range check on the negative
            // count rejects it.
            FillRobotInfo(reply, {-1, 3, 2, 0}, 8);
        }),
        GENERAL_FAULT, {{debug, "DoF out of range"}}, nullptr, ExpectUntouched});
    cases.push_back({"RobotInfoHugeAxisCountAllocatesNothing",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // 0 + 1e9 = 1e9 adds up. The range check refuses it before any block is sized from the
            // count, which is why only 4 floats are given.
            FillRobotInfo(reply, {0, 1000000000, 1000000000, 0}, 4);
        }),
        GENERAL_FAULT, {{debug, "DoF out of range"}}, nullptr, ExpectUntouched});
    cases.push_back({"RobotInfoWithoutString",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            FillRobotInfo(reply, {1, 7, 8, 0}, 32);
            // The string container is cleared after FillRobotInfo filled it, leaving a reply that
            // is valid in every other way.
            reply.string_container({});
        }),
        GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});
    cases.push_back({"RobotInfoWithThreeIntegers",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestRobotInfo(out.info); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            // Only three integers, so the flag is missing and the reply is rejected.
            FillRobotInfo(reply, {1, 7, 8}, 32);
        }),
        GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});

    // Every value is exact in float, so widening to double gives numbers that EXPECT_EQ can match,
    // e.g. mass 1.5 and CoM 0.25, 0.5, 0.75.
    const auto tool_reply = [](const SeenRequest&, OperationsReply& reply) {
        auto& tool = reply.tool_params();
        tool.name("Gripper");
        tool.mass(1.5f);
        tool.CoM({0.25f, 0.5f, 0.75f});
        tool.inertia({1, 2, 3, 4, 5, 6});
        tool.tcp_location({0, 0, 0.5f, 1, 0, 0, 0});
    };
    cases.push_back({"ToolInUse",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestToolParams("", out.tool_name, out.tool); },
        Accept(tool_reply), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kToolInUse); },
        [](const Outputs& out) {
            EXPECT_EQ(out.tool_name, "Gripper");
            EXPECT_EQ(out.tool.mass, 1.5);
            EXPECT_EQ(out.tool.CoM, (std::array<double, 3>{0.25, 0.5, 0.75}));
            EXPECT_EQ(out.tool.inertia[5], 6.0);
            EXPECT_EQ(out.tool.tcp_location, (std::array<double, 7>{0, 0, 0.5, 1, 0, 0, 0}));
        }});
    cases.push_back({"NamedTool",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestToolParams("T1", out.tool_name, out.tool); },
        Accept(tool_reply), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kNamedTool);
            EXPECT_EQ(r[0].tool_name, "T1");
        },
        [](const Outputs& out) { EXPECT_EQ(out.tool_name, "Gripper"); }});
    cases.push_back({"ToolRefused",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestToolParams("", out.tool_name, out.tool); },
        Refuse(), GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});
    cases.push_back({"PayloadCalibrationLeavesTheTcp",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestToolPayloadCaliResult(out.tool); },
        Accept(tool_reply), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kToolPayloadCaliResult); },
        [](const Outputs& out) {
            EXPECT_EQ(out.tool.mass, 1.5);
            EXPECT_EQ(out.tool.inertia[0], 1.0);
            // Payload calibration writes mass, CoM and inertia but keeps the preset tcp_location,
            // even though the reply carries one.
            EXPECT_EQ(out.tool.tcp_location, Outputs().tool.tcp_location);
        }});
    cases.push_back({"UpdateToolSendsNameAndNarrowedValues",
        [](OperationsRPC& rpc, Outputs&) {
            // The request carries mass separately and then CoM 3, inertia 6 and tcp 7 as 16
            // floats. They are compared after narrowing, so 0.1 is expected as 0.1f.
            oka::ToolParams tool{2.0, {0.1, 0.2, 0.3}, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12, 13}};
            return rpc.UpdateTool(90, "T2", tool);
        },
        Accept(), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, 90);
            EXPECT_EQ(r[0].tool_name, "T2");
            EXPECT_EQ(r[0].tool_mass, 2.0f);
            EXPECT_EQ(r[0].tool_values,
                (std::vector<float>{0.1f, 0.2f, 0.3f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
        },
        nullptr});

    // Beyond the float range a double saturates at the largest float of its sign; an infinity stays one.
    cases.push_back({"UpdateToolSaturatesBeyondTheFloatRange",
        [](OperationsRPC& rpc, Outputs&) {
            const double inf = std::numeric_limits<double>::infinity();
            // Mass 1e39 and CoM -1e300 lie beyond the float range and must arrive as plus and
            // minus the largest float. The third CoM entry is an infinity, which must stay
            // infinite.
            oka::ToolParams tool{
                1e39, {-1e300, 3.4028235677973366e38, -inf}, {1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 0, 0, 0}};
            return rpc.UpdateTool(90, "T3", tool);
        },
        Accept(), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            constexpr float largest = std::numeric_limits<float>::max();
            ExpectOneRequest(r, 90);
            EXPECT_EQ(r[0].tool_mass, largest);
            EXPECT_EQ(r[0].tool_values,
                (std::vector<float>{-largest, largest, -std::numeric_limits<float>::infinity(), 1, 2, 3, 4, 5,
                    6, 0, 0, 0, 1, 0, 0, 0}));
        },
        nullptr});

    cases.push_back({"WorkCoordPose",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestWorkCoordPose("wc1", out.pose); },
        Accept([](const SeenRequest&, OperationsReply& reply) { reply.float_container(Iota(7, 1)); }),
        GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kWorkCoordPose);
            EXPECT_EQ(r[0].string_args, std::vector<std::string>{"wc1"});
        },
        [](const Outputs& out) {
            EXPECT_EQ(out.pose, (std::array<double, 7>{1, 2, 3, 4, 5, 6, 7}));
        }});
    // Six floats fall short of the seven-element pose, so the client logs the size mismatch and
    // keeps the preset pose.
    cases.push_back({"WorkCoordPoseOfSixValues",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestWorkCoordPose("wc1", out.pose); },
        Accept([](const SeenRequest&, OperationsReply& reply) { reply.float_container(Iota(6)); }),
        GENERAL_FAULT, {{debug, "Size mismatch between float_container and pose_output"}}, nullptr,
        ExpectUntouched});

    // Name, content and checksum go into the string, file and int containers. The cast to int32
    // keeps the checksum's bits.
    const auto file_reply = [](std::string name, std::string content, uint32_t crc) {
        return Accept([=](const SeenRequest&, OperationsReply& reply) {
            reply.string_container({name});
            reply.file_container() = content;
            reply.int_container({static_cast<int32_t>(crc)});
        });
    };
    cases.push_back({"FileWithMatchingChecksum",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestFile(60, "f.txt", out.text); },
        file_reply("f.txt", "123456789", 0xCBF43926u), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, 60);
            EXPECT_EQ(r[0].long_string_arg, "f.txt");
        },
        [](const Outputs& out) { EXPECT_EQ(out.text, "123456789"); }});
    // The checksum of an empty file is 0, and the empty content replaces the preset text.
    cases.push_back({"EmptyFileHasChecksumZero",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestFile(60, "f.txt", out.text); },
        file_reply("f.txt", "", 0), GENERAL_OK, {}, nullptr,
        [](const Outputs& out) { EXPECT_EQ(out.text, ""); }});
    // One changed digit is enough to fail the checksum comparison.
    cases.push_back({"FileChecksumMismatch",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestFile(60, "f.txt", out.text); },
        file_reply("f.txt", "123456780", 0xCBF43926u), GENERAL_FAULT, {{debug, "CRC32 checksum mismatch"}},
        nullptr, ExpectUntouched});
    // A reply naming another file is refused even though its checksum is right.
    cases.push_back({"FileOfAnotherName",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestFile(60, "f.txt", out.text); },
        file_reply("f.txt2", "123456789", 0xCBF43926u), GENERAL_FAULT,
        {{debug, "Wrong filename is returned"}}, nullptr, ExpectUntouched});

    cases.push_back(
        {"DeviceList", [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestDeviceList(out.devices); },
            Accept([](const SeenRequest&, OperationsReply& reply) {
                // The name "a" appears twice, with states 0 and 1, and the expected map keeps a =
                // false, so the first entry wins. State 5 maps to true, so any nonzero state is
                // true.
                reply.string_container({"a", "b", "a"});
                reply.int_container({0, 5, 1});
            }),
            GENERAL_OK, {},
            [](const std::vector<SeenRequest>& r) { ExpectBareRequest(r, procedure::kDeviceList); },
            [](const Outputs& out) {
                EXPECT_EQ(out.devices, (std::map<std::string, bool>{{"a", false}, {"b", true}}));
            }});
    // Two names with one state fail on the size check and leave the preset map.
    cases.push_back({"DeviceListOfTwoNamesAndOneState",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestDeviceList(out.devices); },
        Accept([](const SeenRequest&, OperationsReply& reply) {
            reply.string_container({"a", "b"});
            reply.int_container({1});
        }),
        GENERAL_FAULT, {{debug, "Size mismatch between device states names and device states values"}},
        nullptr, ExpectUntouched});

    // Device parameters: one name request (43), then one value request (44) per name.
    const auto params_reply = [](std::vector<std::string> names) {
        // Name requests get the given names. Each value request is answered by the parameter name
        // in string_args[1]. A name with no rule, such as p_empty, gets an accepted reply with all
        // containers empty.
        return [names](const SeenRequest& request, OperationsReply& reply) {
            reply.procedure_id(request.procedure_id);
            reply.success(true);
            if (request.procedure_id == procedure::kDeviceParamNames) {
                reply.string_container(names);
                return true;
            }
            // at(1) throws if a value request lacks the parameter name. Check 809 shows the device
            // name in slot 0 and the parameter name in slot 1.
            const std::string& name = request.string_args.at(1);
            if (name == "p_int")
                reply.int_container({3});
            if (name == "p_ints")
                reply.int_container({3, 4});
            if (name == "p_float")
                reply.float_container({0.5f});
            if (name == "p_floats")
                reply.float_container({1, 2, 3});
            if (name == "p_str")
                reply.string_container({"s"});
            if (name == "p_strs")
                reply.string_container({"s", "t"});
            if (name == "p_refused")
                reply.success(false);
            return true;
        };
    };
    // Eight names give 1 + 8 = 9 requests. p_empty adds no entry, p_refused is left out with a
    // warning, and the second p_int keeps a single key, leaving five entries.
    cases.push_back({"DeviceParamsOfEveryKind",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestDeviceParams("grip", out.params); },
        params_reply({"p_int", "p_float", "p_floats", "p_str", "p_strs", "p_empty", "p_refused", "p_int"}),
        GENERAL_OK,
        {{warn,
            "[varnik::oka::Device::params] Data type of parameter [p_refused] is not supported yet "
            "and will be omitted"}},
        [](const std::vector<SeenRequest>& r) {
            ASSERT_EQ(r.size(), 9u);
            EXPECT_EQ(r[0].procedure_id, 43);
            EXPECT_EQ(r[0].string_args, std::vector<std::string>{"grip"});
            EXPECT_EQ(r[1].procedure_id, 44);
            EXPECT_EQ(r[1].string_args, (std::vector<std::string>{"grip", "p_int"}));
        },
        [](const Outputs& out) {
            const DeviceParams expected{{"p_int", 3}, {"p_float", 0.5},
                {"p_floats", std::vector<double>{1, 2, 3}}, {"p_str", std::string("s")},
                {"p_strs", std::vector<std::string>{"s", "t"}}};
            EXPECT_EQ(out.params, expected);
        }});
    // p_ints holds two integers, which fails the whole request. Only three requests go out (names,
    // p_int, p_ints), so p_float is never asked, and the preset map stays.
    cases.push_back({"DeviceParamWithTwoIntegersFailsTheWholeRequest",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestDeviceParams("grip", out.params); },
        params_reply({"p_int", "p_ints", "p_float"}), GENERAL_FAULT,
        {{debug, "int vector is not a supported variant"}},
        [](const std::vector<SeenRequest>& r) { EXPECT_EQ(r.size(), 3u); }, ExpectUntouched});
    cases.push_back({"DeviceParamNamesRefused",
        [](OperationsRPC& rpc, Outputs& out) { return rpc.RequestDeviceParams("grip", out.params); },
        Refuse(), GENERAL_FAULT, {kRejected}, nullptr, ExpectUntouched});

    const auto reach_call = [](OperationsRPC& rpc, Outputs& out) {
        // The flag true is sent as int 1. The two seven-element arrays are sent back to back as 14
        // floats.
        return rpc.RequestReachability(
            {1, 2, 3, 1, 0, 0, 0}, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, true, out.reach);
    };
    const auto reach_reply = [](std::vector<int32_t> ints, int floats) {
        return Accept([=](const SeenRequest&, OperationsReply& reply) {
            reply.int_container(ints);
            reply.float_container(Iota(floats));
        });
    };
    // The reply must hold exactly one integer and seven floats. Integer 1 gives reach.first =
    // true, and the floats become reach.second.
    cases.push_back({"Reachability", reach_call, reach_reply({1}, 7), GENERAL_OK, {},
        [](const std::vector<SeenRequest>& r) {
            ExpectOneRequest(r, procedure::kReachability);
            EXPECT_EQ(r[0].int_args, std::vector<int32_t>{1});
            EXPECT_EQ(r[0].float_args,
                (std::vector<float>{1, 2, 3, 1, 0, 0, 0, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}));
        },
        [](const Outputs& out) {
            EXPECT_TRUE(out.reach.first);
            EXPECT_EQ(out.reach.second, (std::vector<double>{0, 1, 2, 3, 4, 5, 6}));
        }});
    // One float short is refused with the count it found and the count it expected.
    cases.push_back({"ReachabilityOfSixPositions", reach_call, reach_reply({1}, 6), GENERAL_FAULT,
        {{debug, "Size of float container is 6, expecting 7"}}, nullptr, ExpectUntouched});
    // A second integer is refused in the same way, with the counts 2 and 1 in the log line.
    cases.push_back({"ReachabilityOfTwoFlags", reach_call, reach_reply({1, 0}, 7), GENERAL_FAULT,
        {{debug, "Size of int container is 2, expecting 1"}}, nullptr, ExpectUntouched});
    return cases;
}

struct DataCase {
    std::string name;
    std::function<QelState(UMADataRpc&, Outputs&)> call;
    test::ScriptedController::DataScript reply;
    int32_t code;
    std::vector<LogLine> logs;
    uint16_t request_id;
    std::function<void(const Outputs&)> check_outputs;
};

test::ScriptedController::DataScript DataAccept(std::function<void(DataReply&)> fill)
{
    // The data service matches by request_id rather than procedure id. fill may add containers
    // after success is set.
    return [fill](uint16_t id, DataReply& reply) {
        reply.request_id(id);
        reply.success(true);
        fill(reply);
        return true;
    };
}

test::ScriptedController::DataScript PlanTexts(std::vector<std::string> texts)
{
    return DataAccept([texts](DataReply& reply) { reply.string_container(texts); });
}

// Six plain texts followed by the value and the flag make the eight texts the parser requires.
std::vector<std::string> Plan(const std::string& value, const std::string& flag)
{
    return {"t1", "t2", "t3", "t4", "t5", "t6", value, flag};
}

void ExpectPlanUntouched(const Outputs& out)
{
    EXPECT_EQ(out.plan.plan_text_1, "old");
    EXPECT_EQ(out.plan.plan_value, 9.0);
    EXPECT_TRUE(out.plan.plan_flag);
}

std::vector<DataCase> DataCases()
{
    const auto plan_call = [](UMADataRpc& rpc, Outputs& out) { return rpc.RequestPlanInfo(out.plan); };
    // Checks the first and sixth text along with the parsed value and flag, for a case the parser
    // accepted.
    const auto plan_is = [](double value, bool flag) {
        return [=](const Outputs& out) {
            EXPECT_EQ(out.plan.plan_text_1, "t1");
            EXPECT_EQ(out.plan.plan_text_6, "t6");
            EXPECT_EQ(out.plan.plan_value, value);
            EXPECT_EQ(out.plan.plan_flag, flag);
        };
    };
    const LogLine plan_size{err, "[varnik::oka::Robot] Size of plan info container is incorrect"};
    // In the cases below, the value and the flag are read as numbers. Leading spaces and trailing
    // text are ignored, e.g. "  1.25abc" gives 1.25 and " +7 x" gives true. Any nonzero flag,
    // including -1, is true. An empty value, a flag beyond the int range and "1e999" beyond the
    // double range all give this line.
    const LogLine plan_number{err, "[varnik::oka::Robot] Plan info holds an invalid number"};
    const auto manip_call
        = [](UMADataRpc& rpc, Outputs& out) { return rpc.RequestManipulability(out.first, out.second); };

    return {
        {"PrimitiveStates", [](UMADataRpc& rpc, Outputs& out) { return rpc.RequestPtStates(out.list); },
            DataAccept([](DataReply& reply) {
                reply.string_container({"a = 1", "b = 2"});
            }),
            GENERAL_OK, {}, data_request::kPrimitiveStates,
            [](const Outputs& out) {
                EXPECT_EQ(out.list, (std::vector<std::string>{"a = 1", "b = 2"}));
            }},
        {"PrimitiveStatesEmpty", [](UMADataRpc& rpc, Outputs& out) { return rpc.RequestPtStates(out.list); },
            DataAccept([](DataReply&) {}), GENERAL_OK, {}, data_request::kPrimitiveStates,
            [](const Outputs& out) { EXPECT_TRUE(out.list.empty()); }},
        {"PrimitiveStatesRefused",
            [](UMADataRpc& rpc, Outputs& out) { return rpc.RequestPtStates(out.list); },
            [](uint16_t id, DataReply& reply) {
                // success is never set, and with its default the reply counts as refused, even
                // though it carries a string.
                reply.request_id(id);
                reply.string_container({"x"});
                return true;
            },
            GENERAL_FAULT, {kRejected}, data_request::kPrimitiveStates, ExpectUntouched},
        {"PlanInfo", plan_call, PlanTexts(Plan("0.5", "2")), GENERAL_OK, {}, data_request::kPlanInfo,
            plan_is(0.5, true)},
        {"PlanInfoFlagZero", plan_call, PlanTexts(Plan("1e3", "0")), GENERAL_OK, {}, data_request::kPlanInfo,
            plan_is(1000.0, false)},
        {"PlanInfoFlagMinusOne", plan_call, PlanTexts(Plan("-2", "-1")), GENERAL_OK, {},
            data_request::kPlanInfo, plan_is(-2.0, true)},
        {"PlanInfoNumbersWithSpacesAndTrailingText", plan_call, PlanTexts(Plan("  1.25abc", " +7 x")),
            GENERAL_OK, {}, data_request::kPlanInfo, plan_is(1.25, true)},
        {"PlanInfoOfSevenTexts", plan_call, PlanTexts({"1", "2", "3", "4", "5", "6", "7"}), GENERAL_FAULT,
            {plan_size}, data_request::kPlanInfo, ExpectPlanUntouched},
        {"PlanInfoOfNineTexts", plan_call, PlanTexts({"1", "2", "3", "4", "5", "6", "7", "8", "9"}),
            GENERAL_FAULT, {plan_size}, data_request::kPlanInfo, ExpectPlanUntouched},
        {"PlanInfoValueEmpty", plan_call, PlanTexts(Plan("", "1")), GENERAL_FAULT, {plan_number},
            data_request::kPlanInfo, ExpectPlanUntouched},
        {"PlanInfoFlagOutOfRange", plan_call, PlanTexts(Plan("1", "99999999999")), GENERAL_FAULT,
            {plan_number}, data_request::kPlanInfo, ExpectPlanUntouched},
        {"PlanInfoValueOutOfRange", plan_call, PlanTexts(Plan("1e999", "1")), GENERAL_FAULT, {plan_number},
            data_request::kPlanInfo, ExpectPlanUntouched},
        {"Manipulability", manip_call, DataAccept([](DataReply& reply) {
             // Eight floats: the first two are skipped, 2..4 go to the first array and 5..7 to the
             // second.
             reply.float_container({0, 1, 2, 3, 4, 5, 6, 7});
         }),
            GENERAL_OK, {}, data_request::kManipulability,
            [](const Outputs& out) {
                EXPECT_EQ(out.first, (std::array<double, 3>{2, 3, 4}));
                EXPECT_EQ(out.second, (std::array<double, 3>{5, 6, 7}));
            }},
        {"ManipulabilityOfSevenValues", manip_call, DataAccept([](DataReply& reply) {
             // Seven floats are one short, so the reply is rejected and both arrays keep their
             // presets.
             reply.float_container({0, 1, 2, 3, 4, 5, 6});
         }),
            GENERAL_FAULT, {kRejected}, data_request::kManipulability,
            [](const Outputs& out) {
                EXPECT_EQ(out.first, Outputs().first);
                EXPECT_EQ(out.second, Outputs().second);
            }},
    };
}

// One scripted controller and one lite client (no connection wait) for the whole suite.
class RemoteCalls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The log capture exists before the client starts, so every client line of the suite is
        // recorded.
        log = new test::LogCapture();
        // A serial unique to this run keeps the topic names apart from other test processes on the
        // same host.
        serial = test::UniqueSerial("rpc");
        controller = new test::ScriptedController(serial, test::kLoopback);
        client = new OKAClient(test::kLoopback, false);
        client->Init(serial, true);
        // The controller must see the client before any script matters. The ASSERT ends set-up
        // early if it never does.
        ASSERT_TRUE(controller->WaitForClient(std::chrono::seconds(10)));
        controller->SetOperationsScript(Accept());
        controller->SetDataScript(DataAccept([](DataReply&) {}));
        // Calls are retried until one succeeds on each service, so the cases do not race
        // discovery. Procedure 999 works because Accept echoes whatever id it gets.
        ASSERT_TRUE(test::WarmUp(
            [] { return _IsQelOk(client->operations_rpc.GeneralCall(999, "", {}, {}, {}, "")); }));
        std::vector<std::string> lines;
        ASSERT_TRUE(test::WarmUp([&] { return _IsQelOk(client->data_rpc.RequestPtStates(lines)); }));
    }
    static void TearDownTestSuite()
    {
        // Teardown runs in the reverse order of creation.
        delete client;
        delete controller;
        delete log;
    }

    static void ExpectLines(const std::vector<LogLine>& expected)
    {
        // Both the count and the order of the lines must match. An empty expected list means the
        // call logged nothing.
        const auto actual = log->lines();
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].level, expected[i].level);
            EXPECT_EQ(actual[i].text, expected[i].text);
        }
    }

    static test::LogCapture* log;
    static test::ScriptedController* controller;
    static OKAClient* client;
    static std::string serial;
};

test::LogCapture* RemoteCalls::log = nullptr;
test::ScriptedController* RemoteCalls::controller = nullptr;
OKAClient* RemoteCalls::client = nullptr;
std::string RemoteCalls::serial;

// No case expects a time-out. On a heavily loaded machine (sanitizer builds in parallel) a lost datagram is
// repaired only at the writer's next heartbeat, after the 2 s time-out; such a case is run once more after
// the late reply has landed, so that it cannot answer the next call. A fault of the client fails both runs.
template <typename Run> void RunCase(test::LogCapture& log, test::ScriptedController& controller, Run run)
{
    // Records and log are cleared before each run, so the checks see only that run's requests and
    // lines.
    controller.ClearRecords();
    log.Clear();
    run();
    if (log.Count("Failed to send remote call or server reply timeout") > 0) {
        // 3500 ms is longer than the 2 s time-out. The late reply then arrives and is dropped
        // before the second run starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        controller.ClearRecords();
        log.Clear();
        run();
    }
}

TEST_F(RemoteCalls, OperationsProcedures)
{
    for (const OperationsCase& c : OperationsCases()) {
        SCOPED_TRACE(c.name);
        // The script is set outside RunCase, since RunCase clears only records and log.
        controller->SetOperationsScript(c.reply);
        Outputs out;
        int32_t code = 0;
        RunCase(*log, *controller, [&] {
            // Outputs are reset inside the run, so a repeated run starts from the presets again.
            out = Outputs();
            code = c.call(client->operations_rpc, out).code;
        });
        EXPECT_EQ(code, c.code);
        ExpectLines(c.logs);
        if (c.check_requests) {
            // requests() comes from the last run only, because RunCase cleared the records before
            // it.
            c.check_requests(controller->requests());
        }
        if (c.check_outputs) {
            c.check_outputs(out);
        }
    }
}

TEST_F(RemoteCalls, DataServiceRequests)
{
    for (const DataCase& c : DataCases()) {
        SCOPED_TRACE(c.name);
        controller->SetDataScript(c.reply);
        Outputs out;
        int32_t code = 0;
        RunCase(*log, *controller, [&] {
            out = Outputs();
            code = c.call(client->data_rpc, out).code;
        });
        EXPECT_EQ(code, c.code);
        ExpectLines(c.logs);
        // Each data call sends exactly one request with the expected id, and no retry of its own.
        EXPECT_EQ(controller->data_requests(), std::vector<uint16_t>{c.request_id});
        c.check_outputs(out);
    }
}

// Both services' time-outs at once, so the suite waits 2 s only once.
TEST_F(RemoteCalls, UnansweredCallsFailAfterTwoSeconds)
{
    // Scripts returning false send no reply, so both calls can end only by time-out.
    controller->SetOperationsScript([](const SeenRequest&, OperationsReply&) { return false; });
    controller->SetDataScript([](uint16_t, DataReply&) { return false; });
    log->Clear();
    Outputs out;
    const auto start = std::chrono::steady_clock::now();
    // The operations call runs on another thread while the data call blocks here. The 1950..3000
    // ms window confirms the two time-outs overlapped instead of running back to back.
    auto operations
        = std::async(std::launch::async, [&] { return client->operations_rpc.RequestRobotInfo(out.info); });
    std::vector<std::string> lines{"old"};
    const QelState data = client->data_rpc.RequestPtStates(lines);
    const QelState ops = operations.get();
    const auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(ops.code, GENERAL_FAULT);
    EXPECT_EQ(data.code, GENERAL_FAULT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1950));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    // Exactly one time-out line per service and nothing else is logged.
    EXPECT_EQ(log->Count(debug, "Failed to send remote call or server reply timeout"), 2u);
    EXPECT_EQ(log->lines().size(), 2u);
    EXPECT_EQ(lines, std::vector<std::string>{"old"});
    ExpectUntouched(out);
}

// A reply under another id (a late one, or the controller answering another client of the arm) does not
// answer the call: it is dropped with a debug line and the call takes its own reply. When no reply of its
// own comes, the call fails at the time-out, not at the foreign reply. Both services at once, so the suite
// waits 2 s only once.
TEST_F(RemoteCalls, ForeignRepliesAreDroppedUntilTheCallsOwn)
{
    const std::string operations_line
        = "Dropped a reply that does not answer the pending request on varnik_oka/RPC/" + TopicSuffix(serial);
    const std::string data_line = "Dropped a reply that does not answer the pending request on "
                                  "varnik_uma/non_stream_rpc/"
        + TopicSuffix(serial);
    const auto foreign_operations = [](const SeenRequest& request, OperationsReply& reply) {
        // The id wraps to equal the request's id in its low 16 bits. Its refusal shows the client
        // compares more than those bits.
        reply.procedure_id(request.procedure_id + 65536u); // equal in the low 16 bits only
        reply.success(true);
        reply.string_container({"foreign"});
        return true;
    };
    const auto foreign_data = [](uint16_t id, DataReply& reply) {
        reply.request_id(static_cast<uint16_t>(id + 1));
        reply.success(true);
        reply.string_container({"foreign"});
        return true;
    };

    // The leading scripts answer first with the foreign reply, and the regular scripts follow with
    // the call's own. The call must skip the first and return "own".
    controller->SetLeadingOperationsScript(foreign_operations);
    controller->SetLeadingDataScript(foreign_data);
    controller->SetOperationsScript(
        Accept([](const SeenRequest&, OperationsReply& reply) { reply.string_container({"own"}); }));
    controller->SetDataScript(DataAccept([](DataReply& reply) { reply.string_container({"own"}); }));
    Outputs out;
    std::vector<std::string> lines{"old"};
    RunCase(*log, *controller, [&] {
        out = Outputs();
        lines = {"old"};
        EXPECT_EQ(client->operations_rpc.RequestStringList(procedure::kPlanList, out.list).code, GENERAL_OK);
        EXPECT_EQ(client->data_rpc.RequestPtStates(lines).code, GENERAL_OK);
    });
    EXPECT_EQ(out.list, std::vector<std::string>{"own"});
    EXPECT_EQ(lines, std::vector<std::string>{"own"});
    // Each service drops exactly one foreign reply, and nothing else is logged.
    EXPECT_EQ(log->Count(debug, operations_line), 1u);
    EXPECT_EQ(log->Count(debug, data_line), 1u);
    EXPECT_EQ(log->lines().size(), 2u);

    controller->SetLeadingOperationsScript({});
    controller->SetLeadingDataScript({});
    // Now only foreign replies come, so each call must wait out its time-out instead of failing at
    // the first foreign reply.
    controller->SetOperationsScript(foreign_operations);
    controller->SetDataScript(foreign_data);
    log->Clear();
    out = Outputs();
    lines = {"old"};
    const auto start = std::chrono::steady_clock::now();
    auto operations = std::async(std::launch::async,
        [&] { return client->operations_rpc.RequestStringList(procedure::kPlanList, out.list); });
    const QelState data = client->data_rpc.RequestPtStates(lines);
    const QelState ops = operations.get();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1950));
    EXPECT_EQ(ops.code, GENERAL_FAULT);
    EXPECT_EQ(data.code, GENERAL_FAULT);
    EXPECT_EQ(log->Count(debug, operations_line), 1u);
    EXPECT_EQ(log->Count(debug, data_line), 1u);
    EXPECT_EQ(log->Count(debug, "Failed to send remote call or server reply timeout"), 2u);
    // Four lines: one dropped reply and one time-out for each service.
    EXPECT_EQ(log->lines().size(), 4u);
    EXPECT_EQ(lines, std::vector<std::string>{"old"});
    ExpectUntouched(out);
    // The accept-all scripts are restored, so later tests in the suite start from replies that
    // succeed.
    controller->SetOperationsScript(Accept());
    controller->SetDataScript(DataAccept([](DataReply&) {}));
}

} // namespace
} // namespace varnik::oka_impl
