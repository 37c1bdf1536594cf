// The controller's remote procedures: one handler per id, each checking its own argument slots. A request
// whose slots do not fit, or whose id is unknown, is answered with success false.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "arm_state.h"

namespace varnik::sim {
namespace {

// Builds a successful reply; every field except success keeps its default, so handlers that send
// data back fill the vectors afterwards.
OperationsReply Ok()
{
    OperationsReply r;
    r.success = true;
    return r;
}
// The default-constructed reply, which every handler returns to refuse a request.
OperationsReply Refused() { return OperationsReply{}; }

// Every boolean integer argument in this file is checked with this test, so only 0 and 1 pass; 2
// or -1 are not read as true.
bool IsFlag(int32_t v) { return v == 0 || v == 1; }

// Formats with the stream's default precision of six significant digits, so 0.123456789 becomes
// "0.123457" and 2.0 becomes "2".
std::string Number(double v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}

// Long texts are handed out over several string entries; the reader concatenates them.
constexpr size_t kUrdfChunk = 200;

} // namespace

// The table is a function-local static, built once on first use and shared by all instances.
// Several ids map to OneFlag or FloatSetting, and those handlers tell the ids apart through
// request.procedure_id. An id that is missing here, such as 4, is refused by HandleOperation.
const std::map<uint16_t, ArmState::Handler>& ArmState::Procedures()
{
    static const std::map<uint16_t, Handler> table = {
        {1, &ArmState::Enable}, {2, &ArmState::ClearFault}, {3, &ArmState::Version}, {5, &ArmState::Urdf},
        {6, &ArmState::Info}, {7, &ArmState::SwitchMode}, {8, &ArmState::DigitalOutputs},
        {9, &ArmState::OneFlag}, // brakes
        {10, &ArmState::Reachability}, {11, &ArmState::GlobalVariables},
        {12, &ArmState::AssignGlobalVariables}, {13, &ArmState::OneFlag}, // lock external axes
        {14, &ArmState::OneFlag}, // synchronise with positioner
        {20, &ArmState::VelocityScale}, {21, &ArmState::ExecutePrimitive}, {22, &ArmState::ExecutePlan},
        {23, &ArmState::PlanList}, {24, &ArmState::PausePlan}, {25, &ArmState::ResumePlan},
        {26, &ArmState::StopPlan}, {27, &ArmState::OneFlag}, // breakpoint mode
        {28, &ArmState::StepBreakpoint}, {34, &ArmState::ToolInUse}, {35, &ArmState::NamedTool},
        {37, &ArmState::ToolCalibration}, {40, &ArmState::DeviceList}, {41, &ArmState::EnableDevice},
        {42, &ArmState::CommandDevice}, {43, &ArmState::DeviceParamNames}, {44, &ArmState::DeviceParam},
        {53, &ArmState::WorkCoordPose}, {70, &ArmState::FloatSetting}, // Cartesian impedance
        {71, &ArmState::FloatSetting}, // joint impedance
        {72, &ArmState::FloatSetting}, // maximum contact wrench
        {73, &ArmState::FloatSetting}, // null-space posture
        {74, &ArmState::FloatSetting}, // null-space objectives
        {75, &ArmState::FloatSetting}, // joint inertia scale
        {76, &ArmState::FloatSetting}, // maximum contact torque
        {80, &ArmState::ForceControlAxis}, {81, &ArmState::ForceControlFrame},
        {82, &ArmState::OneFlag}, // passive force control
    };
    return table;
}

OperationsReply ArmState::HandleOperation(const OperationsRequest& request, Clock::time_point now)
{
    const auto& table = Procedures();
    auto it = table.find(request.procedure_id);
    if (it == table.end())
        return Refused();
    // Calls the member-function pointer on this object, passing the request and time through
    // unchanged.
    return (this->*(it->second))(request, now);
}

// ---- state and information --------------------------------------------------------------------------------

OperationsReply ArmState::Enable(const OperationsRequest&, Clock::time_point)
{
    // An active emergency stop refuses the request. Otherwise only a category-1 stop on the safety
    // board is reset; any other board state is left as it is, and the reply still succeeds.
    if (estop_)
        return Refused();
    if (safety_board_ == code::kBoardCat1Stop)
        safety_board_ = code::kBoardNormal;
    return Ok();
}

OperationsReply ArmState::ClearFault(const OperationsRequest&, Clock::time_point)
{
    // The request is always carried out; a fault that is not clearable simply stays.
    if (fault_ && fault_clearable_)
        fault_ = false;
    return Ok();
}

OperationsReply ArmState::Version(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    r.strings = {version_};
    return r;
}

OperationsReply ArmState::Urdf(const OperationsRequest&, Clock::time_point)
{
    // An empty URDF gives a successful reply with no strings.
    OperationsReply r = Ok();
    // Slices of at most kUrdfChunk characters: a 450-character URDF becomes entries of 200, 200
    // and 50 characters.
    for (size_t pos = 0; pos < urdf_.size(); pos += kUrdfChunk)
        r.strings.push_back(urdf_.substr(pos, kUrdfChunk));
    return r;
}

OperationsReply ArmState::Info(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    // Prismatic joints are counted as external axes, so ints carry the external count, the arm
    // joint count, the total and a constant 1.
    int dof_e = 0;
    for (const auto& j : chain_.joints())
        dof_e += j.prismatic ? 1 : 0;
    r.strings = {info_string_};
    r.ints = {dof_e, dof() - dof_e, dof(), 1};
    // The four limit vectors are sent back to back in this order (upper, lower, velocity, torque),
    // each narrowed to float.
    for (const auto* block : {&upper_, &lower_, &dq_max_, &tau_max_}) {
        for (double v : *block)
            r.floats.push_back(static_cast<float>(v));
    }
    return r;
}

OperationsReply ArmState::SwitchMode(const OperationsRequest& request, Clock::time_point)
{
    // Exactly one integer is required, and it must lie in the range from kIdle through
    // kAutoRecovery.
    if (request.int_args.size() != 1)
        return Refused();
    const int32_t mode = request.int_args[0];
    if (mode < code::kIdle || mode > code::kAutoRecovery)
        return Refused();
    // Auto recovery is accepted only while the safety board reports recovery. Any mode other than
    // idle and recovery needs Operational().
    if (mode == code::kAutoRecovery && safety_board_ != code::kBoardRecovery)
        return Refused();
    if (mode != code::kIdle && mode != code::kAutoRecovery && !Operational())
        return Refused();
    // Every accepted switch, even to the current mode, halts motion, marks any program finished
    // and drops the program override.
    mode_ = static_cast<uint16_t>(mode);
    Halt();
    if (program_)
        program_->finished = true;
    program_override_.reset();
    return Ok();
}

OperationsReply ArmState::DigitalOutputs(const OperationsRequest& request, Clock::time_point)
{
    // One slot is needed per digital output, and -1 in a slot leaves that output unchanged.
    if (request.int_args.size() != digital_outputs_.size())
        return Refused();
    // All slots are validated before any output is written, so one bad value changes nothing. With
    // four outputs, {1, -1, 0, -1} sets output 0 to 1 and output 2 to 0.
    for (int32_t v : request.int_args) {
        if (v != -1 && !IsFlag(v))
            return Refused();
    }
    for (size_t i = 0; i < digital_outputs_.size(); ++i) {
        if (request.int_args[i] != -1)
            digital_outputs_[i] = request.int_args[i];
    }
    return Ok();
}

OperationsReply ArmState::OneFlag(const OperationsRequest& request, Clock::time_point)
{
    // The flag is validated for every id routed here (9, 13, 14, 27, 82), but only id 27 stores
    // it, in breakpoint_mode_.
    if (request.int_args.size() != 1 || !IsFlag(request.int_args[0]))
        return Refused();
    if (request.procedure_id == 27)
        breakpoint_mode_ = request.int_args[0] == 1;
    return Ok();
}

OperationsReply ArmState::Reachability(const OperationsRequest& request, Clock::time_point)
{
    const size_t n = static_cast<size_t>(dof());
    // The floats are a seven-value pose (x y z qw qx qy qz, as Chain::FromPose reads it) followed
    // by one seed value per joint. A 6-joint arm therefore needs 13 floats. The integer flag is
    // checked but not otherwise used.
    if (request.int_args.size() != 1 || !IsFlag(request.int_args[0]) || request.float_args.size() != 7 + n) {
        return Refused();
    }
    for (float v : request.float_args) {
        if (!std::isfinite(v))
            return Refused();
    }
    std::array<double, 7> pose{};
    std::copy_n(request.float_args.begin(), 7, pose.begin());
    std::vector<double> seed(request.float_args.begin() + 7, request.float_args.end());
    // A set override replaces the solver's answer completely, including the joint values returned.
    if (reachability_override_) {
        OperationsReply r = Ok();
        r.ints = {reachability_override_->first ? 1 : 0};
        for (double v : reachability_override_->second)
            r.floats.push_back(static_cast<float>(v));
        return r;
    }
    std::vector<double> solution;
    // Whatever Solve left in solution is returned as floats, and ints[0] tells whether the pose
    // was met within Solve's tolerance.
    const bool reachable = chain_.Solve(seed, ToolFrame(), Chain::FromPose(pose), &solution);
    OperationsReply r = Ok();
    r.ints = {reachable ? 1 : 0};
    for (double v : solution)
        r.floats.push_back(static_cast<float>(v));
    return r;
}

OperationsReply ArmState::WorkCoordPose(const OperationsRequest& request, Clock::time_point)
{
    // Only these two named frames are known; each pose is laid out as x y z qw qx qy qz.
    static const std::map<std::string, std::array<float, 7>> kWorkCoords = {
        {"WORLD", {0, 0, 0, 1, 0, 0, 0}},
        {"Table", {0.5f, 0, 0.1f, 1, 0, 0, 0}},
    };
    if (request.string_args.size() != 1)
        return Refused();
    auto it = kWorkCoords.find(request.string_args[0]);
    if (it == kWorkCoords.end())
        return Refused();
    OperationsReply r = Ok();
    r.floats.assign(it->second.begin(), it->second.end());
    return r;
}

// ---- settings (accepted when the argument counts fit; what was sent is in the request records)
// ---------------

OperationsReply ArmState::FloatSetting(const OperationsRequest& request, Clock::time_point)
{
    const size_t n = static_cast<size_t>(dof());
    // Expected float counts depend on the id; on a 7-joint arm, id 71 needs 14 floats and ids 73,
    // 75 and 76 need 7 each.
    size_t expected = 0;
    switch (request.procedure_id) {
    case 70:
        expected = 12;
        break; // K_x (6), Z_x (6)
    case 71:
        expected = 2 * n;
        break; // K_q, Z_q
    case 72:
        expected = 6;
        break; // max_wrench
    case 73:
        expected = n;
        break; // ref_positions
    case 74:
        expected = 3;
        break; // objectives
    case 75:
        expected = n;
        break; // inertia_scales
    case 76:
        expected = n;
        break; // max_torques
    default:
        return Refused();
    }
    // The values are only checked for count and finiteness. Nothing is stored, so a later read
    // returns nothing set here.
    if (request.float_args.size() != expected)
        return Refused();
    for (float v : request.float_args) {
        if (!std::isfinite(v))
            return Refused();
    }
    return Ok();
}

OperationsReply ArmState::ForceControlAxis(const OperationsRequest& request, Clock::time_point)
{
    // Six flags and three floats are required; only the flags are range-checked, and nothing is
    // stored.
    if (request.int_args.size() != 6 || request.float_args.size() != 3)
        return Refused();
    for (int32_t v : request.int_args) {
        if (!IsFlag(v))
            return Refused();
    }
    return Ok();
}

OperationsReply ArmState::ForceControlFrame(const OperationsRequest& request, Clock::time_point)
{
    if (request.string_args.size() != 1 || request.float_args.size() != 7)
        return Refused();
    // The frame name must be "WORLD" or "TCP". The seven floats are counted but not checked for
    // finiteness.
    if (request.string_args[0] != "WORLD" && request.string_args[0] != "TCP")
        return Refused();
    return Ok();
}

// ---- global variables
// -----------------------------------------------------------------------------------------

OperationsReply ArmState::GlobalVariables(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    // Each entry uses the same "name = value" form that AssignGlobalVariables parses.
    for (const auto& [name, value] : globals_)
        r.strings.push_back(name + " = " + value);
    return r;
}

OperationsReply ArmState::AssignGlobalVariables(const OperationsRequest& request, Clock::time_point)
{
    // "a = 1, b = x y, c = 2": entries are split at ", ", and a piece without " = " belongs to the value
    // before it.
    const std::string& text = request.long_string_arg;
    if (text.empty())
        return Refused();
    std::vector<std::string> entries;
    size_t start = 0;
    // Trace of "a = 1, b = x, y, c = 2": the pieces are "a = 1", "b = x", "y" and "c = 2". "y" has
    // no " = ", so it is appended to give "b = x, y". A text ending in ", " yields a final empty
    // piece, which adds ", " to the last value.
    while (start <= text.size()) {
        size_t comma = text.find(", ", start);
        std::string piece
            = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // A first piece without " = " still becomes its own entry, so that the check below refuses
        // it.
        if (piece.find(" = ") != std::string::npos || entries.empty()) {
            entries.push_back(piece);
        } else {
            entries.back() += ", " + piece;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 2;
    }
    // Everything is parsed and checked before globals_ is touched, so one malformed entry or
    // unknown name leaves all variables unchanged. If a name appears twice, its last value wins.
    std::map<std::string, std::string> assignments;
    for (const auto& entry : entries) {
        const size_t eq = entry.find(" = ");
        if (eq == std::string::npos)
            return Refused();
        const std::string name = entry.substr(0, eq);
        if (globals_.count(name) == 0)
            return Refused(); // only existing variables can be assigned
        assignments[name] = entry.substr(eq + 3);
    }
    for (auto& [name, value] : assignments)
        globals_[name] = value;
    return Ok();
}

// ---- plans and primitives
// -------------------------------------------------------------------------------------

OperationsReply ArmState::VelocityScale(const OperationsRequest& request, Clock::time_point)
{
    // Accepts the percentages 0 through 100 inclusive.
    if (request.int_args.size() != 1 || request.int_args[0] < 0 || request.int_args[0] > 100)
        return Refused();
    velocity_scale_ = request.int_args[0];
    return Ok();
}

OperationsReply ArmState::ExecutePrimitive(const OperationsRequest& request, Clock::time_point now)
{
    if (mode_ != code::kNrtPrimitiveExecution)
        return Refused();
    const std::string& text = request.long_string_arg;
    // Empty text has no '(', so it is refused by the npos test before text.back() is read. The
    // text must look like name(...) with a non-empty name; the text inside the parentheses is not
    // checked.
    const size_t open = text.find('(');
    if (open == 0 || open == std::string::npos || text.back() != ')')
        return Refused();
    const std::string name = text.substr(0, open);
    if (name.find_first_of(" \t\n()") != std::string::npos)
        return Refused();
    // Replaces any current program, finished or not, and schedules its end plan_duration_ms_ after
    // now.
    program_ = Program{name, true, now, now + std::chrono::milliseconds(plan_duration_ms_), false, {}, false};
    program_override_.reset();
    return Ok();
}

OperationsReply ArmState::ExecutePlan(const OperationsRequest& request, Clock::time_point now)
{
    if (mode_ != code::kNrtPlanExecution)
        return Refused();
    // The flag is validated but has no effect. The plan name must match an entry of plans_
    // exactly.
    if (request.int_args.size() != 1 || !IsFlag(request.int_args[0]))
        return Refused();
    if (std::find(plans_.begin(), plans_.end(), request.long_string_arg) == plans_.end())
        return Refused();
    program_ = Program{request.long_string_arg, false, now,
        now + std::chrono::milliseconds(plan_duration_ms_), false, {}, false};
    program_override_.reset();
    return Ok();
}

OperationsReply ArmState::PlanList(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    r.strings = plans_;
    return r;
}

OperationsReply ArmState::PausePlan(const OperationsRequest&, Clock::time_point now)
{
    if (mode_ != code::kNrtPlanExecution)
        return Refused();
    // Only a running, unpaused program is paused. In any other case the reply still succeeds and
    // nothing changes.
    if (program_ && !program_->finished && !program_->paused) {
        program_->paused = true;
        program_->paused_at = now;
    }
    return Ok();
}

OperationsReply ArmState::ResumePlan(const OperationsRequest&, Clock::time_point now)
{
    if (mode_ != code::kNrtPlanExecution)
        return Refused();
    if (program_ && program_->paused) {
        program_->paused = false;
        // Shifts the end time by the length of the pause. Paused at 2 s, resumed at 3 s, with the
        // end at 5 s, the plan now ends at 6 s.
        program_->ends += now - program_->paused_at;
    }
    return Ok();
}

OperationsReply ArmState::StopPlan(const OperationsRequest&, Clock::time_point)
{
    if (mode_ != code::kNrtPlanExecution)
        return Refused();
    // The program is kept, marked finished, so that plan information reports it as finished with
    // progress 1.
    if (program_)
        program_->finished = true;
    program_override_.reset();
    return Ok();
}

OperationsReply ArmState::StepBreakpoint(const OperationsRequest&, Clock::time_point)
{
    // Nothing is stepped; the mode is the only check.
    return mode_ == code::kNrtPlanExecution ? Ok() : Refused();
}

// ---- tools
// ----------------------------------------------------------------------------------------------------

OperationsReply ArmState::ToolInUse(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    r.tool = tool_;
    return r;
}

OperationsReply ArmState::NamedTool(const OperationsRequest& request, Clock::time_point)
{
    auto it = tools_.find(request.tool_params.name);
    if (it == tools_.end())
        return Refused();
    OperationsReply r = Ok();
    r.tool = it->second;
    return r;
}

OperationsReply ArmState::ToolCalibration(const OperationsRequest&, Clock::time_point)
{
    // Only the name, mass, centre of mass and inertia are copied; the other tool fields keep their
    // defaults.
    OperationsReply r = Ok();
    r.tool.name = tool_.name;
    r.tool.mass = tool_.mass;
    r.tool.CoM = tool_.CoM;
    r.tool.inertia = tool_.inertia;
    return r;
}

// ---- devices
// --------------------------------------------------------------------------------------------------

OperationsReply ArmState::DeviceList(const OperationsRequest&, Clock::time_point)
{
    OperationsReply r = Ok();
    // Names and enabled flags come as parallel lists, with entry k of ints belonging to entry k of
    // strings.
    for (const auto& [name, device] : devices_) {
        r.strings.push_back(name);
        r.ints.push_back(device.enabled ? 1 : 0);
    }
    return r;
}

OperationsReply ArmState::EnableDevice(const OperationsRequest& request, Clock::time_point)
{
    auto it = devices_.find(request.long_string_arg);
    if (it == devices_.end() || request.int_args.size() != 1 || !IsFlag(request.int_args[0]))
        return Refused();
    it->second.enabled = request.int_args[0] == 1;
    return Ok();
}

OperationsReply ArmState::CommandDevice(const OperationsRequest& request, Clock::time_point)
{
    auto it = devices_.find(request.long_string_arg);
    if (it == devices_.end() || !it->second.enabled)
        return Refused();
    const size_t n = request.string_args.size();
    // Slot k of strings, ints and floats together make one entry, so all three lists must be the
    // same length.
    if (request.int_args.size() != n || request.float_args.size() != n)
        return Refused();

    // Decode "key<type>" entries first, so that a bad entry leaves the device untouched.
    struct Entry {
        std::string key, type;
        int32_t i;
        float f;
    };
    std::vector<Entry> entries;
    for (size_t k = 0; k < n; ++k) {
        const std::string& s = request.string_args[k];
        // The last '<' splits the string, so "targetWidth<double>" gives key "targetWidth" and
        // type "double". Bool and int entries read the integer slot, and double entries read the
        // float slot.
        const size_t open = s.rfind('<');
        if (open == std::string::npos || open == 0 || s.back() != '>')
            return Refused();
        Entry e{s.substr(0, open), s.substr(open + 1, s.size() - open - 2), request.int_args[k],
            request.float_args[k]};
        if (e.type != "bool" && e.type != "int" && e.type != "double")
            return Refused();
        if (e.type == "bool" && !IsFlag(e.i))
            return Refused();
        entries.push_back(e);
    }
    // Devices other than the gripper accept any well-formed entries and keep no state.
    if (it->first != kGripperDevice)
        return Ok(); // other devices take any command

    // Keys the gripper knows; a grasp is a force without a width: the fingers close until they hold.
    Gripper next = gripper_;
    bool width_given = false, force_given = false;
    for (const auto& e : entries) {
        if (e.key == "isInit" && e.type == "bool") {
            if (e.i == 1) {
                next.initialised = true;
                next.target = GripperParameter("maxWidth", 0.08); // initialisation opens the fingers fully
                next.speed = 0.05;
            }
        } else if (e.key == "targetWidth" && e.type == "double") {
            if (!std::isfinite(e.f))
                return Refused();
            next.target = e.f;
            width_given = true;
        } else if (e.key == "targetVel" && e.type == "double") {
            if (!(e.f > 0) || !std::isfinite(e.f))
                return Refused();
            next.speed = e.f;
        } else if (e.key == "targetForce" && e.type == "double") {
            if (!std::isfinite(e.f))
                return Refused();
            next.target_force = e.f;
            force_given = true;
        } else {
            return Refused();
        }
    }
    // A force with no width sends the fingers towards the minimum width. An explicit width in the
    // same request takes precedence.
    if (force_given && !width_given)
        next.target = GripperParameter("minWidth", 0.0);
    // The gripper counts as moving only when the target differs from the current width by more
    // than 1e-9.
    next.moving = std::abs(next.target - next.width) > 1e-9;
    gripper_ = next;
    return Ok();
}

OperationsReply ArmState::DeviceParamNames(const OperationsRequest& request, Clock::time_point)
{
    if (request.string_args.size() != 1)
        return Refused();
    auto it = devices_.find(request.string_args[0]);
    if (it == devices_.end())
        return Refused();
    OperationsReply r = Ok();
    // Parameter names are returned in the order the device stores them.
    for (const auto& param : it->second.params)
        r.strings.push_back(param.first);
    return r;
}

OperationsReply ArmState::DeviceParam(const OperationsRequest& request, Clock::time_point)
{
    if (request.string_args.size() != 2)
        return Refused();
    auto it = devices_.find(request.string_args[0]);
    if (it == devices_.end())
        return Refused();
    // Linear search; the first parameter with a matching name answers, and an unknown name is
    // refused.
    for (const auto& [name, value] : it->second.params) {
        if (name != request.string_args[1])
            continue;
        OperationsReply r = Ok();
        // The variant's active type picks the reply field. Vectors of doubles are narrowed to
        // floats, and vectors of strings are copied whole.
        if (auto* i = std::get_if<int>(&value))
            r.ints = {*i};
        if (auto* d = std::get_if<double>(&value))
            r.floats = {static_cast<float>(*d)};
        if (auto* s = std::get_if<std::string>(&value))
            r.strings = {*s};
        if (auto* dv = std::get_if<std::vector<double>>(&value))
            r.floats.assign(dv->begin(), dv->end());
        if (auto* sv = std::get_if<std::vector<std::string>>(&value))
            r.strings = *sv;
        return r;
    }
    return Refused();
}

// ---- data service
// ---------------------------------------------------------------------------------------------

std::vector<float> ArmState::Manipulability() const
{
    // Per part (translation, rotation): smallest and largest singular value of its Jacobian rows, then the
    // manipulability measure sqrt(det(J J^T)).
    const auto jac = chain_.Jacobian(q_, ToolFrame().translation());
    // For a 3-row part with at least three joints there are three singular values, and their
    // product is the measure named above.
    auto measure = [](const Eigen::MatrixXd& part) {
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(part);
        const auto& s = svd.singularValues();
        const double product = s.prod();
        return std::array<float, 3>{
            static_cast<float>(s.minCoeff()), static_cast<float>(s.maxCoeff()), static_cast<float>(product)};
    };
    const auto linear = measure(jac.topRows(3));
    const auto angular = measure(jac.bottomRows(3));
    // The whole 6-row Jacobian gives the overall measure and the ratio of its smallest to largest
    // singular value. The ratio is reported as 0 when the largest is 0, which avoids dividing by
    // zero.
    Eigen::JacobiSVD<Eigen::MatrixXd> whole(jac);
    const auto& s = whole.singularValues();
    std::vector<float> out{static_cast<float>(s.prod()),
        static_cast<float>(s.maxCoeff() > 0 ? s.minCoeff() / s.maxCoeff() : 0.0)};
    // The result holds 8 floats: overall product, ratio, then min, max and product for linear
    // rows, then the same three for angular rows.
    out.insert(out.end(), linear.begin(), linear.end());
    out.insert(out.end(), angular.begin(), angular.end());
    return out;
}

DataReply ArmState::HandleDataRequest(uint16_t request_id, Clock::time_point now)
{
    DataReply r;
    // Only ids 2, 3 and 8 set success. Any other id returns the default reply with no data. In
    // each case, an override takes precedence over computed values.
    switch (request_id) {
    case 2: // primitive states
        r.success = true;
        if (primitive_states_override_) {
            r.strings = *primitive_states_override_;
        } else if (program_ && program_->primitive) {
            // A finished primitive's time is capped at its scheduled end; an unfinished one counts
            // up to now.
            const auto end = program_->finished ? std::min(now, program_->ends) : now;
            r.strings = {"primitiveName = " + program_->name,
                std::string("reachedTarget = ") + (program_->finished ? "1" : "0"),
                "timePeriod = " + Number(std::chrono::duration<double>(end - program_->started).count())};
        }
        break;
    case 3: // plan information
        r.success = true;
        if (plan_info_override_) {
            r.strings.assign(plan_info_override_->begin(), plan_info_override_->end());
        } else if (program_ && !program_->primitive) {
            // Progress is elapsed over total time: started at 0 s, ending at 10 s, asked at 4 s
            // gives "0.4". A zero-length plan gives 1 while running, and a finished plan always
            // gives 1.
            const double total = std::chrono::duration<double>(program_->ends - program_->started).count();
            const double done
                = std::chrono::duration<double>(std::min(now, program_->ends) - program_->started).count();
            const bool running = !program_->finished;
            r.strings
                = {program_->name, "main", running ? (program_->paused ? "paused" : "running") : "finished",
                    breakpoint_mode_ ? "breakpoint" : "", "", "",
                    Number(running ? (total > 0 ? done / total : 1.0) : 1.0), running ? "1" : "0"};
        } else {
            // With no plan program, the same eight slots are sent blank, with zero progress and
            // not running.
            r.strings = {"", "", "", "", "", "", "0", "0"};
        }
        break;
    case 8: // manipulability
        r.success = true;
        r.floats = manipulability_override_ ? *manipulability_override_ : Manipulability();
        break;
    default:
        break;
    }
    return r;
}

} // namespace varnik::sim
