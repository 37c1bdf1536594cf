// armsim: runs one simulated arm controller per --serial until SIGINT or SIGTERM.
#include <pthread.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kinematics.h"
#include "varnik/sim/arm_simulator.h"
#include "varnik/sim/spring.h"

namespace {

using varnik::sim::ArmSimulator;

// Printed alone by --help and appended after every error message by Fail, so each argument error
// also shows the full option list.
constexpr const char* kUsage = R"(usage: armsim --serial SERIAL [--serial SERIAL ...] [options]

Runs one simulated arm controller per serial number (e.g. Zerak4-000001) on DDS domain 10 until SIGINT or
SIGTERM, and prints "armsim ready: <serials>" once every arm is up.

options:
  --whitelist IP          interface address to use (repeatable; default 127.0.0.1)
  --domain N              DDS domain (default 10)
  --rt-period MS          real-time states period (default 20)
  --stream-period MS      stream data period (default 20)
  --dof N                 arm joints (default 7)
  --dof-e N               external axes (default 0)
  --version TEXT          version the arm reports (default v1.8)
  --plan-duration MS      how long a plan or primitive runs (default 1000)
  --estop                 start with the emergency stop pressed
  --fault                 start in a fault that clear-fault ends
  --timeliness-failed     report late real-time commands in every state sample
  --no-rt-states          publish no real-time states (the client sees no connection); SIGUSR1 toggles them
  --refuse ID             answer operations procedure ID with success false (repeatable)
  --drop ID               never answer operations procedure ID (repeatable)
  --delay ID:MS           answer operations procedure ID after MS milliseconds (repeatable)
  --wrong-id ID:REPLY_ID  answer operations procedure ID with REPLY_ID as its id (repeatable)
  --event LEVEL:ID:TEXT   publish this event once a client's event-log reader has matched (repeatable)
  --spring K:LENGTH       hold an object between the first two arms' TCPs: a spring of stiffness K (N/m) and
                          rest length LENGTH (m), reported by each arm as its external wrench
  --base X,Y,Z            where an arm's base sits in the world, for the spring (one per --serial, in order;
                          default 0,0,0)
  --gripper-object WIDTH  an object WIDTH m wide between each arm's gripper fingers: closing stops on it
  --command-times FILE    write a line "SERIAL SEQUENCE SECONDS" to FILE for every motion command an arm
                          receives, SECONDS on the monotonic clock (Python's time.monotonic())
  --export-urdf DIR       write the arm's URDF and meshes into DIR and exit
  --help                  show this text
)";

// Prints the message and the usage, then exits with status 2. That status sets argument errors
// apart from status 1, which main returns when an arm fails to start. Being [[noreturn]] lets the
// parsers below end inside their catch blocks without a return.
[[noreturn]] void Fail(const std::string& message)
{
    std::cerr << "armsim: " << message << "\n\n" << kUsage;
    std::exit(2);
}

// Parses the whole text as an int. std::stoi throws on text with no digits or on a value that does
// not fit in an int, and the used-count check rejects trailing characters, so "12" passes and
// "12ms" fails. Every failure goes through Fail, so no exception ever reaches the caller.
int ToInt(const std::string& text, const std::string& option)
{
    try {
        size_t used = 0;
        int value = std::stoi(text, &used);
        if (used != text.size())
            throw std::invalid_argument(text);
        return value;
    } catch (const std::exception&) {
        Fail("invalid number for " + option + ": " + text);
    }
}

// Follows the same whole-text rule with std::stod, so "0.5" passes and "0.5m" fails through Fail.
double ToDouble(const std::string& text, const std::string& option)
{
    try {
        size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size())
            throw std::invalid_argument(text);
        return value;
    } catch (const std::exception&) {
        Fail("invalid number for " + option + ": " + text);
    }
}

std::array<double, 3> ToPoint(const std::string& text, const std::string& option)
{
    std::array<double, 3> point{};
    size_t start = 0;
    for (size_t axis = 0; axis < 3; ++axis) {
        const size_t comma = text.find(',', start);
        // A comma must follow the first and second numbers, and none may follow the third. For
        // "1,2" the second axis finds no comma and fails. For "1,2,3,4" the third axis finds one
        // and fails.
        if ((axis < 2) == (comma == std::string::npos))
            Fail(option + " needs the form X,Y,Z, got " + text);
        point[axis] = ToDouble(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), option);
        // After the third number comma is npos, so start wraps around, but the loop ends before
        // start is read again.
        start = comma + 1;
    }
    return point;
}

// Splits only at the first colon, so the second part keeps any later colons. --event uses this to
// split twice: "2:17:a:b" gives "2" and "17:a:b", then "17" and "a:b", so the event text may
// contain colons.
std::pair<std::string, std::string> SplitOnce(const std::string& text, const std::string& option)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        Fail(option + " needs the form A:B, got " + text);
    return {text.substr(0, colon), text.substr(colon + 1)};
}

// Builds the chain from dof_e and dof alone and names the file by its total joint count, so dof 7
// with dof_e 1 gives armsim_8dof.urdf. The URDF refers to meshes/<link>.stl relative to itself, so
// the meshes go into a meshes folder in the same DIR.
void ExportUrdf(const ArmSimulator::Options& options, const std::string& dir)
{
    const varnik::sim::Chain chain(options.dof_e, options.dof);
    namespace fs = std::filesystem;
    fs::create_directories(fs::path(dir) / "meshes");
    const std::string name = "armsim_" + std::to_string(chain.size()) + "dof.urdf";
    std::ofstream(fs::path(dir) / name) << chain.Urdf();
    for (const auto& [link, stl] : chain.Meshes())
        std::ofstream(fs::path(dir) / "meshes" / (link + ".stl")) << stl;
    std::cout << "armsim: wrote " << (fs::path(dir) / name).string() << "\n";
}

} // namespace

int main(int argc, char** argv)
{
    // Holds the options shared by every arm. Each arm later copies it and sets only its own
    // serial.
    ArmSimulator::Options base;
    std::vector<std::string> serials;
    bool whitelist_given = false;
    bool estop = false, fault = false, timeliness = false, no_rt = false;
    std::vector<std::pair<uint16_t, varnik::sim::ReplyRule>> rules;
    std::vector<varnik::sim::Event> events;
    std::string export_dir;
    std::optional<varnik::sim::SpringOptions> spring;
    std::vector<std::array<double, 3>> bases;
    std::optional<double> gripper_object;
    std::string command_times_path;

    // argv[0], the program name, is skipped.
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the option's value by advancing the loop index, so the value is never read again
        // as an option. An option given last with no value fails here.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size())
                Fail(arg + " needs a value");
            return args[++i];
        };
        // Operations procedure ids must fit in uint16_t, that is 0 to 65535.
        auto procedure = [&](const std::string& text) {
            int id = ToInt(text, arg);
            if (id < 0 || id > 65535)
                Fail("procedure id out of range: " + text);
            return static_cast<uint16_t>(id);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--serial") {
            serials.push_back(value());
        } else if (arg == "--whitelist") {
            // The first --whitelist clears the default list, and later ones append to it.
            // "--whitelist A --whitelist B" gives [A, B], without 127.0.0.1.
            if (!whitelist_given)
                base.whitelist.clear();
            whitelist_given = true;
            base.whitelist.push_back(value());
        } else if (arg == "--domain") {
            base.domain_id = static_cast<uint32_t>(ToInt(value(), arg));
        } else if (arg == "--rt-period") {
            base.rt_states_period_ms = ToInt(value(), arg);
        } else if (arg == "--stream-period") {
            base.stream_period_ms = ToInt(value(), arg);
        } else if (arg == "--dof") {
            base.dof = ToInt(value(), arg);
        } else if (arg == "--dof-e") {
            base.dof_e = ToInt(value(), arg);
        } else if (arg == "--version") {
            base.version = value();
        } else if (arg == "--plan-duration") {
            base.plan_duration_ms = ToInt(value(), arg);
        } else if (arg == "--estop") {
            estop = true;
        } else if (arg == "--fault") {
            fault = true;
        } else if (arg == "--timeliness-failed") {
            timeliness = true;
        } else if (arg == "--no-rt-states") {
            no_rt = true;
        } else if (arg == "--refuse" || arg == "--drop") {
            varnik::sim::ReplyRule rule;
            (arg == "--refuse" ? rule.refuse : rule.drop) = true;
            rules.emplace_back(procedure(value()), rule);
        } else if (arg == "--delay") {
            auto [id, ms] = SplitOnce(value(), arg);
            varnik::sim::ReplyRule rule;
            rule.delay = std::chrono::milliseconds(ToInt(ms, arg));
            rules.emplace_back(procedure(id), rule);
        } else if (arg == "--wrong-id") {
            auto [id, reply] = SplitOnce(value(), arg);
            varnik::sim::ReplyRule rule;
            const int reply_id = ToInt(reply, arg);
            if (reply_id < 0)
                Fail("reply id out of range: " + reply);
            rule.reply_id = static_cast<uint32_t>(reply_id);
            rules.emplace_back(procedure(id), rule);
        } else if (arg == "--event") {
            auto [level, rest] = SplitOnce(value(), arg);
            auto [id, text] = SplitOnce(rest, arg);
            varnik::sim::Event event;
            event.level = static_cast<uint16_t>(ToInt(level, arg));
            event.id = ToInt(id, arg);
            event.description = text;
            events.push_back(event);
        } else if (arg == "--spring") {
            auto [stiffness, rest_length] = SplitOnce(value(), arg);
            // A later --spring replaces an earlier one. The two base points are left empty here
            // and are filled from --base once the arms exist.
            spring = varnik::sim::SpringOptions{ToDouble(stiffness, arg), ToDouble(rest_length, arg), {}, {}};
        } else if (arg == "--base") {
            bases.push_back(ToPoint(value(), arg));
        } else if (arg == "--gripper-object") {
            gripper_object = ToDouble(value(), arg);
        } else if (arg == "--command-times") {
            command_times_path = value();
        } else if (arg == "--export-urdf") {
            export_dir = value();
        } else {
            Fail("unknown option " + arg);
        }
    }
    // Checked before the export, so --export-urdf obeys the same limits as a running simulator.
    if (base.dof < 1 || base.dof_e < 0)
        Fail("--dof must be at least 1 and --dof-e at least 0");
    // The export returns before the serial checks, so it needs no --serial.
    if (!export_dir.empty()) {
        ExportUrdf(base, export_dir);
        return 0;
    }
    if (serials.empty())
        Fail("at least one --serial is needed");
    // Fewer --base than --serial is allowed, and only the first two bases are read, for the
    // spring.
    if (bases.size() > serials.size())
        Fail("more --base than --serial");
    if (spring && serials.size() < 2)
        Fail("--spring needs two --serial");

    // Block the stop signals before any thread exists, so that every thread inherits the mask and only the
    // sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGUSR1 is blocked as well, so it reaches the sigwait loop instead of taking its default
    // action, which ends the process.
    sigaddset(&stop_signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Declared before the arms, so that it outlives their listeners.
    std::mutex command_times_mutex;
    std::ofstream command_times;
    if (!command_times_path.empty()) {
        // trunc empties the file, so it holds only this run's commands.
        command_times.open(command_times_path, std::ios::out | std::ios::trunc);
        if (!command_times)
            Fail("cannot write " + command_times_path);
        // Six fixed decimals give microsecond resolution, for example 1234.567890.
        command_times << std::fixed << std::setprecision(6);
    }

    std::vector<std::unique_ptr<ArmSimulator>> arms;
    try {
        for (const auto& serial : serials) {
            // Each arm works on its own copy of the shared options.
            ArmSimulator::Options options = base;
            options.serial = serial;
            auto arm = std::make_unique<ArmSimulator>(options);
            if (estop)
                arm->SetEstopPressed(true);
            if (fault)
                arm->SetFault(true);
            if (timeliness)
                arm->SetTimelinessFailed(true);
            if (no_rt)
                arm->SetRealtimeStatesPaused(true);
            if (gripper_object)
                arm->SetGripperObjectWidth(gripper_object);
            for (const auto& [id, rule] : rules)
                arm->SetReplyRule(id, rule);
            if (command_times.is_open()) {
                // The steady clock is CLOCK_MONOTONIC, which Python's time.monotonic() reads too. Each line
                // is flushed, so that a reader sees every command received so far.
                arm->SetMotionCommandObserver([&command_times, &command_times_mutex, serial](
                                                  const varnik::sim::MotionCommand& command) {
                    // Converts the receive time on the steady clock into seconds as a double.
                    const std::chrono::duration<double> at = command.received.time_since_epoch();
                    std::lock_guard<std::mutex> lock(command_times_mutex);
                    command_times << serial << ' ' << command.sequence_num << ' ' << at.count() << std::endl;
                });
            }
            // Started only after every setting above is applied, so the arm comes up already
            // pressed, faulted, paused or with its reply rules in place.
            arm->Start();
            arms.push_back(std::move(arm));
        }
        if (spring) {
            // The spring takes the first two bases, with the origin standing in for any base not
            // given. arms[0] and arms[1] exist because --spring was refused with fewer than two
            // serials.
            spring->first_base = bases.size() > 0 ? bases[0] : std::array<double, 3>{};
            spring->second_base = bases.size() > 1 ? bases[1] : std::array<double, 3>{};
            varnik::sim::JoinBySpring(*arms[0], *arms[1], *spring);
        }
    } catch (const std::exception& e) {
        std::cerr << "armsim: " << e.what() << "\n";
        return 1;
    }

    // Printed only after every arm has started and the spring is joined, listing the serials in
    // the order given.
    std::ostringstream ready;
    ready << "armsim ready:";
    for (const auto& serial : serials)
        ready << " " << serial;
    std::cout << ready.str() << std::endl;

    // Events go out once a client's event-log reader is there to receive them (its reader is volatile).
    std::atomic<bool> stopping{false};
    std::vector<std::thread> emitters;
    if (!events.empty()) {
        for (auto& arm : arms) {
            // One thread per arm, each holding a raw pointer. The pointer stays valid because the
            // threads are joined before any arm is stopped or destroyed.
            emitters.emplace_back([&stopping, &events, sim = arm.get()] {
                // Waits for a client in 100 ms slices, so stopping is checked at least that often.
                // A thread whose arm never gets a client still ends and can be joined.
                while (!stopping && !sim->WaitForClient(std::chrono::milliseconds(100))) { }
                for (const auto& event : events) {
                    // Checks stopping before each event, so a shutdown skips the events not yet
                    // sent.
                    if (!stopping)
                        sim->EmitEvent(event);
                }
            });
        }
    }

    // SIGUSR1 stops or resumes the real-time states of every arm: a client then sees its arm disconnect and
    // come back.
    bool rt_paused = no_rt;
    int signal_number = 0;
    // Only SIGUSR1 keeps the loop going. SIGINT, SIGTERM or a failing sigwait leaves it and starts
    // the shutdown.
    while (sigwait(&stop_signals, &signal_number) == 0 && signal_number == SIGUSR1) {
        rt_paused = !rt_paused;
        for (auto& arm : arms)
            arm->SetRealtimeStatesPaused(rt_paused);
        std::cout << (rt_paused ? "armsim: real-time states paused" : "armsim: real-time states resumed")
                  << std::endl;
    }
    // The emitters are joined before the arms are stopped, since they call into the arms.
    stopping = true;
    for (auto& t : emitters)
        t.join();
    for (auto& arm : arms)
        arm->Stop();
    std::cout << "armsim stopped" << std::endl;
    return 0;
}
