/*
 * Compares encoded payloads with expected Wire layouts and builds the sample records that the
 * round-trip and layout tests start from. diff checks the length first, then each defined byte,
 * skipping pads, and describes the first mismatch. Each fill_sample sets its record's fields to
 * values away from the default, and nested tool parameters come from their own overload, so a
 * field that is dropped, swapped or reset in encoding shows up as an inequality after a round
 * trip.
 */
#include "wire_test_util.h"

#include <sstream>

namespace varnik {
namespace msgs {
namespace test {

std::string diff(const Bytes& actual, const Wire& expected)
{
    const auto& want = expected.bytes();
    std::ostringstream out;
    // A length mismatch is reported first, because once a field is missing or extra every later
    // offset would differ and the byte report would say little.
    if (actual.size() != want.size()) {
        out << "payload is " << actual.size() << " bytes, expected " << want.size();
        return out.str();
    }
    for (size_t i = 0; i < want.size(); ++i) {
        // Pad entries hold -1, which no byte value 0 to 255 equals, so they are skipped rather
        // than compared.
        if (want[i] != Wire::kPad && want[i] != actual[i]) {
            // The body offset subtracts the 4-byte header, so header bytes show as -4 to -1. int{}
            // prints the byte as a number instead of a character.
            out << "payload byte " << i << " (body offset " << static_cast<long>(i) - 4 << ") is "
                << int{actual[i]} << ", expected " << want[i];
            return out.str();
        }
    }
    return "";
}

void fill_sample(oka_msgs::msg::ToolParams& tool)
{
    tool.name("gripper-2f");
    tool.mass(1.25f);
    tool.CoM({0.01f, -0.02f, 0.03f});
    tool.inertia({1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
    tool.tcp_location({0.f, 0.f, 0.15f, 1.f, 0.f, 0.f, -0.f});
}

void fill_sample(oka_msgs::msg::RealtimeStates& states)
{
    states.system_status().program_running(true);
    states.system_status().timeliness_failed(true);
    states.system_status().ctrl_mode(12);
    states.gripper_states().width(0.085f);
    states.gripper_states().force(-20.5f);
    states.gripper_states().is_moving(true);
}

void fill_sample(oka_msgs::msg::RPCRequest& request)
{
    request.procedure_id(0xFEDC);
    // -1, 0 and the largest 32-bit int.
    request.int_args({-1, 0, 2147483647});
    // 3.0e38 lies close to the largest finite float.
    request.float_args({0.5f, -1e-30f, 3.0e38f});
    request.string_args({"", "joint", std::string(300, 'x')});
    // 10000 characters fill the fixed string exactly to the bound that FixedStringsCutOnAssignment
    // shows, so the longest allowed content goes through.
    request.long_string_arg(std::string(10000, 'L'));
    // Quotes and a newline must pass through unchanged.
    request.file_arg("<robot name=\"arm\"/>\n");
    fill_sample(request.tool_params());
}

void fill_sample(oka_msgs::msg::RPCReply& reply)
{
    reply.procedure_id(65543); // above 16 bits on purpose: the reply's id is 32 bits wide
    reply.success(true);
    reply.int_container({7, -7});
    reply.float_container({1.5f});
    reply.string_container({"a", "bc", ""});
    reply.file_container("file body");
    fill_sample(reply.tool_params());
}

void fill_sample(oka_msgs::msg::MotionCommands& commands)
{
    // Every byte of this 64-bit value differs, so any byte-order slip in the field shows.
    commands.sequence_num(0x0123456789ABCDEFull);
    auto& joint = commands.joint_commands();
    // The six joint sequences get lengths 7, 1, 2, 3, 4 and 5, so two of them swapped on the wire
    // would not compare equal.
    joint.torque({1.f, 2.f, 3.f, 4.f, 5.f, 6.f, 7.f});
    joint.position({0.1f});
    joint.velocity({0.2f, 0.3f});
    joint.acceleration({0.4f, 0.5f, 0.6f});
    joint.max_vel({1.f, 1.f, 1.f, 1.f});
    joint.max_acc({2.f, 2.f, 2.f, 2.f, 2.f});
    joint.disable_gravity_comp(true);
    joint.disable_soft_limit(true);
    auto& cart = commands.cartesian_commands();
    cart.pose({0.3f, -0.2f, 0.5f, 1.f, 0.f, 0.f, 0.f});
    cart.wrench({1.f, 2.f, 3.f, 0.1f, 0.2f, 0.3f});
    cart.velocity({0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f});
    cart.acceleration({-1.f, -2.f, -3.f, -4.f, -5.f, -6.f});
    cart.max_linear_vel(0.5f);
    cart.max_angular_vel(1.5f);
    cart.max_linear_acc(2.5f);
    cart.max_angular_acc(3.5f);
}

void fill_sample(varnik_uma_msgs::msg::AllBasicStreamData& data)
{
    auto& status = data.system_status();
    status.system_state(3);
    // -1 exercises the signed 16-bit safety state.
    status.safety_state(-1);
    status.safety_inputs({true, false, true, false, false, true, false, true});
    std::array<bool, 18> digital{};
    // Every third digital input is true: indices 0, 3, 6, 9, 12 and 15.
    for (size_t i = 0; i < digital.size(); i += 3)
        digital[i] = true;
    status.digital_inputs(digital);
    auto& joint = data.joint();
    // Each sequence gets its own length and values so that two of them swapped on the wire would show.
    float next = 1.f;
    auto fill = [&next](std::vector<float>& seq, size_t n) {
        seq.clear();
        for (size_t i = 0; i < n; ++i)
            seq.push_back(next++);
    };
    // Lengths run 7 down to 1 and then 8 up to 12, so all twelve differ, and the values are
    // numbered 1 to 78 across them.
    fill(joint.link_position(), 7);
    fill(joint.motor_position(), 6);
    fill(joint.link_velocity(), 5);
    fill(joint.motor_velocity(), 4);
    fill(joint.torque(), 3);
    fill(joint.torque_dot(), 2);
    fill(joint.torque_ext(), 1);
    fill(joint.torque_interact(), 8);
    fill(joint.torque_des(), 9);
    fill(joint.temperature(), 10);
    fill(joint.link_contact_force(), 11);
    fill(joint.link_contact_pos(), 12);
    auto& cart = data.cartesian();
    cart.tcp_pose({0.1f, 0.2f, 0.3f, 1.f, 0.f, 0.f, 0.f});
    cart.tcp_velocity({1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
    cart.flange_pose({0.4f, 0.5f, 0.6f, 0.f, 1.f, 0.f, 0.f});
    cart.ft_sensor_raw({-1.f, -2.f, -3.f, -4.f, -5.f, -6.f});
    cart.ext_wrench_in_tcp({10.f, 20.f, 30.f, 40.f, 50.f, 60.f});
    cart.ext_wrench_in_tcp_raw({11.f, 21.f, 31.f, 41.f, 51.f, 61.f});
    // A negative sec and a nanosec of 999999999 exercise both the signed and the unsigned time
    // field.
    data.server_time().sec(-5);
    data.server_time().nanosec(999999999u);
}

void fill_sample(varnik_uma_msgs::msg::RPCReply& reply)
{
    reply.request_id(0xBEEF);
    reply.success(true);
    // The 255-character string reaches the per-string bound that the round-trip test names.
    reply.string_container({"a", "bc", "", std::string(255, 'z')});
    reply.float_container({-0.25f, 1e10f});
}

void fill_sample(varnik_uma_msgs::msg::EventLog& log)
{
    log.level(4);
    // A negative id exercises sign handling of the 32-bit id.
    log.id(-40001);
    log.description("Joint 3 over temperature");
    log.consequences("Motion stopped");
    // One empty text sits among non-empty ones.
    log.probable_causes("");
    log.recommended_actions("Let the arm cool down");
}

} // namespace test
} // namespace msgs
} // namespace varnik
