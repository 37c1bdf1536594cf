// A stand-in arm controller: one simulated arm that speaks the controller's side of every DDS topic.
//
// It is a separate peer with its own participant, so whatever talks to it goes through the wire exactly as it
// would with a real controller. Tests use it in-process; the `armsim` program runs one or more of them.
//
// Knobs and accessors are thread-safe and may be called from any thread while the arm runs; Start, Stop and
// EmitEvent are called from one thread at a time (the test's or the program's).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnik::sim {

class SpringEnd;

using Clock = std::chrono::steady_clock;

// Tool parameters as the operations procedures 34, 35 and 37 carry them.
struct ToolData {
    std::string name{"Flange"};
    double mass = 0.0;
    std::array<double, 3> CoM{};
    std::array<double, 6> inertia{}; // xx, yy, zz, xy, xz, yz
    std::array<double, 7> tcp_location{0, 0, 0, 1, 0, 0, 0}; // x, y, z, qw, qx, qy, qz in the flange frame
};

// One received operations request (procedure id and every argument slot).
struct OperationsRequest {
    uint16_t procedure_id = 0;
    std::vector<int32_t> int_args;
    std::vector<float> float_args;
    std::vector<std::string> string_args;
    std::string long_string_arg;
    std::string file_arg;
    ToolData tool_params;
    Clock::time_point received;
};

// One received data-service request.
struct DataRequest {
    uint16_t request_id = 0;
    Clock::time_point received;
};

// One received motion command, both halves as they came.
struct MotionCommand {
    uint64_t sequence_num = 0;
    struct Joint {
        std::vector<float> torque, position, velocity, acceleration, max_vel, max_acc;
        bool disable_gravity_comp = false;
        bool disable_soft_limit = false;
    } joint;
    struct Cartesian {
        std::array<float, 7> pose{};
        std::array<float, 6> wrench{}, velocity{}, acceleration{};
        float max_linear_vel = 0, max_angular_vel = 0, max_linear_acc = 0, max_angular_acc = 0;
    } cartesian;
    Clock::time_point received;
};

// One event-log entry to publish.
struct Event {
    uint16_t level = 1; // 1 info, 2 warning, 3 error, 4 critical
    int32_t id = 0;
    std::string description;
    std::string consequences;
    std::string probable_causes;
    std::string recommended_actions;
};

// How to answer requests of one procedure id (test knob). Applied in this order: drop, delay, refuse, reply
// id, foreign reply.
struct ReplyRule {
    // The first five fields in order, as tests write them positionally; the later ones are set by name.
    ReplyRule(bool drop_ = false, std::chrono::milliseconds delay_ = std::chrono::milliseconds(0),
        bool refuse_ = false, std::optional<uint32_t> reply_id_ = std::nullopt, int count_ = -1)
        : drop(drop_)
        , delay(delay_)
        , refuse(refuse_)
        , reply_id(reply_id_)
        , count(count_)
    {
    }

    bool drop = false; // send no reply at all
    std::chrono::milliseconds delay{
        0}; // wait this long before replying (requests are answered one at a time)
    bool refuse = false; // reply with success false
    std::optional<uint32_t> reply_id; // put this id into the reply instead of the request's
    int count = -1; // apply to the next `count` requests of the id, then forget; <= 0: until replaced
    // Carry the request out (and compose its reply) on arrival, so that only the reply is late, as with a
    // controller that acts at once but answers slowly; otherwise the request is carried out after the delay.
    bool act_before_delay = false;
    // Write first a reply under this id (success, empty containers), as if answering another client's call,
    // then the reply itself.
    std::optional<uint32_t> foreign_reply_first;
};

class ArmSimulator {
public:
    struct Options {
        std::string serial; // e.g. "Zerak4-000001"; its prefix names the robot type
        std::vector<std::string> whitelist{"127.0.0.1"}; // network interfaces (IP addresses); never empty
        uint32_t domain_id = 10;
        int rt_states_period_ms = 20; // real-time states; the client needs one a second at least
        int stream_period_ms = 20; // stream data
        int dof = 7; // arm joints (revolute)
        int dof_e = 0; // external axes (prismatic, before the arm joints)
        std::string version = "v1.8";
        std::vector<double> initial_positions; // empty: the home posture; else dof_e + dof values
        int plan_duration_ms = 1000; // how long a started plan or primitive "runs"
        size_t record_limit = 10000; // most entries kept per record list (oldest dropped)
    };

    explicit ArmSimulator(Options options);
    ~ArmSimulator();
    ArmSimulator(const ArmSimulator&) = delete;
    ArmSimulator& operator=(const ArmSimulator&) = delete;

    // Creates the participant and every endpoint, then starts publishing. Throws std::runtime_error on
    // failure. Calling it on a started arm does nothing.
    void Start();
    // Stops publishing and answering, joins every thread and deletes the DDS entities. Idempotent.
    void Stop();
    bool running() const;

    const Options& options() const;
    std::string topic_suffix() const; // serial with spaces removed and '-' written as '_'
    std::string robot_type() const; // type name from the serial prefix ("Unknown" when not recognised)
    std::string urdf() const; // the text procedure 5 returns

    // ---- Knobs
    // ------------------------------------------------------------------------------------------------
    void SetRealtimeStatesPaused(
        bool paused); // stop/resume real-time states: the client sees a disconnection
    void SetStreamDataPaused(bool paused);
    // While set, the real-time states report this raw control-mode value instead of the arm's own (e.g. 13,
    // 65535 or 0, which no controller mode has); the arm itself goes on as before. nullopt: the arm's own.
    void SetReportedMode(std::optional<uint16_t> mode);
    // Pressed: safety board CAT_1_STOP with the e-stop input set, motion halted. Released: the e-stop input
    // clears but the board stays in CAT_1_STOP (NOT_ENABLED) until procedure 1 (enable) brings it back to
    // NORMAL.
    void SetEstopPressed(bool pressed);
    // System state FAULT_EXTERNAL_AUTO while active; procedure 2 (clear fault) ends it when clearable.
    void SetFault(bool active, bool clearable = true);
    void SetSafetyBoardState(int16_t state); // raw override (e.g. 9 RECOVERY, 10 REDUCED)
    void SetSystemState(uint16_t state); // raw override
    void SetTimelinessFailed(bool failed); // timeliness_failed in every real-time states sample while set
    void SetProgramRunning(bool running); // program_running override until the next plan/primitive event
    void SetReplyRule(uint16_t procedure_id, ReplyRule rule); // operations procedures
    void SetDataReplyRule(uint16_t request_id, ReplyRule rule); // data-service requests
    void ClearReplyRules();
    // Removes (false) or recreates (true) the request readers and the reply writers of both services, as a
    // controller does while it restarts; requests queued meanwhile are answered only if the writers are back
    // by then. The states, stream and event topics are untouched.
    void SetRequestEndpointsPresent(bool present);
    // Publishes one event-log entry (reliable). Only readers already matched receive it: see WaitForClient.
    bool EmitEvent(const Event& event);
    void SetVersion(const std::string& version);
    void SetJointPositions(const std::vector<double>& positions); // teleport; also the new hold target
    void SetGlobalVariables(const std::map<std::string, std::string>& variables); // name -> value text
    void SetPlans(const std::vector<std::string>& plans);
    void SetPrimitiveStates(std::optional<std::vector<std::string>> lines); // nullopt: simulated ones
    void SetPlanInfo(std::optional<std::array<std::string, 8>> texts); // nullopt: simulated ones
    void SetManipulability(std::optional<std::vector<float>> values); // nullopt: computed ones
    // The reachability reply (procedure 10): flag and joint values; nullopt: solved on the arm's own chain.
    void SetReachability(std::optional<std::pair<bool, std::vector<double>>> reply);
    // The URDF text procedure 5 hands out; nullopt: the arm's own description.
    void SetUrdf(std::optional<std::string> text);
    void SetTool(const ToolData& tool); // the tool in use (procedure 34)
    void SetDigitalInputs(const std::array<bool, 18>& inputs);
    void SetEnablingButton(bool pressed);
    void SetGripperWidth(double width); // teleport; the fingers stop there
    // Width of an object between the fingers: a closing motion (a grasp, or a move to a narrower width)
    // stops there and reports the commanded force, not moving. nullopt (the default): no object, a grasp
    // closes to minWidth.
    void SetGripperObjectWidth(std::optional<double> width);
    // Sets one parameter of the "Gripper" device (a new one is listed last), or removes it for nullopt.
    void SetGripperParameter(const std::string& name, std::optional<double> value);
    // One end of a spring to another arm's TCP (made by JoinBySpring, varnik/sim/spring.h); the stream data
    // then carries the spring's force as the external wrench. nullptr, or another end, lets go of the spring
    // held before: the arm at its other end then feels no force either.
    void AttachSpring(std::shared_ptr<SpringEnd> end);
    // Faults of the readings and of the command path, for the tests of motions that rely on them:
    // - while set, the stream data report this external wrench (TCP frame) in place of the arm's own; values
    //   beyond the float range arrive as infinities, NaN as NaN;
    // - while set, the stream data report this TCP pose in place of the arm's own (a spring still sees the
    //   real one);
    // - while dropped, motion commands are lost on the way: neither carried out, nor recorded, nor observed;
    // - DropToIdle: the controller leaves its control mode for IDLE on its own, as after a fault, and holds;
    // - while held, the arm stands where it is and ignores motion commands, reporting nothing of it (its mode
    //   and everything else as before), as a controller that halts short of a target it cannot reach;
    // - the observer, when set, is called for every motion command received, after it was recorded, from
    //   the DDS listener's thread and with no lock of the arm held.
    void SetReportedWrench(std::optional<std::array<double, 6>> wrench);
    void SetReportedTcpPose(std::optional<std::array<double, 7>> pose);
    void SetMotionCommandsDropped(bool dropped);
    void DropToIdle();
    void SetMotionHeld(bool held);
    void SetMotionCommandObserver(std::function<void(const MotionCommand&)> observer);
    // How far of the way to its target a recovery motion command (automatic-recovery mode) takes each joint:
    // 1 (the default) all the way, 0 nowhere (a controller that reports the mode and moves nothing), between
    // them it stops short (one that moves but leaves a joint where it was beyond its limit).
    void SetRecoveryReach(double fraction);

    // ---- State
    // ------------------------------------------------------------------------------------------------
    uint16_t mode() const; // current qel::ExtCtrlMode value
    std::vector<double> joint_positions() const;
    std::vector<double> joint_velocities() const;
    std::array<double, 7> tcp_pose() const; // x, y, z, qw, qx, qy, qz
    std::array<double, 7> flange_pose() const;
    std::map<std::string, std::string> global_variables() const;
    std::array<int, 18> digital_outputs() const; // -1 never set, else 0 or 1
    std::map<std::string, bool> devices() const; // name -> enabled
    double gripper_width() const;
    double gripper_force() const;
    bool program_running() const;

    // ---- What it received
    // --------------------------------------------------------------------------------------
    uint64_t heartbeat_count() const;
    std::vector<Clock::time_point> heartbeat_times() const;
    uint64_t motion_command_count() const;
    std::vector<MotionCommand> motion_commands() const;
    std::vector<OperationsRequest> requests() const;
    std::vector<OperationsRequest> requests(uint16_t procedure_id) const;
    std::vector<DataRequest> data_requests() const;
    void ClearRecords();

    // Polls `condition` (called without any lock of the simulator held) until it is true or `timeout` passes.
    static bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // True once a client's readers of replies (both services) and of the event log have matched this arm's
    // writers.
    bool WaitForClient(std::chrono::milliseconds timeout) const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace varnik::sim
