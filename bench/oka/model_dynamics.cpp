// What does the dynamics model cost next to the bare KDL solvers it runs on?
//
// The model of a simulated 7-joint arm, and beside it, in the same run, the bare KDL solvers on the chain
// from the arm's root to its last link. Prints the time per call (median over rounds) of
//   - Update + T(last link)                       against bare forward kinematics, and
//   - Update + M, C, g, c, J and T of the last link against bare forward kinematics, mass matrix, Coriolis
//     and gravity torques and Jacobian (KDL has no Coriolis matrix: C has no bare counterpart),
// and both ratios. Targets: 1.5x each.
//
//   oka_model_dynamics [rounds]   (default 30)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include "model_multibody.h"
#include "varnik/oka/model.h"
#include "varnik/oka/robot.h"
#include "varnik/sim/arm_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kLoopback{"127.0.0.1"};
constexpr int kStates = 2000;

// Keeps a result alive so that the compiler cannot drop the work.
volatile double sink = 0.0;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Body> double NanosecondsPerCall(Body&& body)
{
    const auto start = Clock::now();
    for (int i = 0; i < kStates; ++i) {
        body(i);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kStates;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;

    varnik::sim::ArmSimulator::Options options;
    options.serial = "Zerak4-" + std::to_string(::getpid()) + "9";
    options.whitelist = kLoopback;
    varnik::sim::ArmSimulator arm(options);
    arm.Start();
    varnik::oka::Robot robot(options.serial, kLoopback, false, false);
    const Eigen::Vector3d gravity(0, 0, -9.81);
    varnik::oka::Model model(robot, gravity);
    const std::string last = model.link_names().back();

    // The bare chain: the arm's URDF as the model reads it, root to last link, fixed joints kept.
    const varnik::oka::Multibody parsed(arm.urdf(), std::nullopt);
    KDL::Chain chain;
    parsed.tree().getChain(model.link_names().front(), last, chain);
    const unsigned dof = chain.getNrOfJoints();
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::ChainDynParam dynamics(chain, KDL::Vector(gravity.x(), gravity.y(), gravity.z()));
    KDL::ChainJntToJacSolver jacobian(chain);
    KDL::Frame frame;
    KDL::JntSpaceInertiaMatrix mass(dof);
    KDL::JntArray torques(dof);
    KDL::Jacobian jac(dof);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> position(-2.0, 2.0), velocity(-1.5, 1.5);
    std::vector<std::vector<double>> q(kStates, std::vector<double>(dof)), qd = q;
    std::vector<KDL::JntArray> kq(kStates, KDL::JntArray(dof)), kqd = kq;
    for (int i = 0; i < kStates; ++i) {
        for (unsigned k = 0; k < dof; ++k) {
            kq[i](k) = q[i][k] = position(random);
            kqd[i](k) = qd[i][k] = velocity(random);
        }
    }

    std::vector<double> update_t, bare_fk, whole, bare_whole;
    for (int round = 0; round < rounds; ++round) {
        update_t.push_back(NanosecondsPerCall([&](int i) {
            model.Update(q[i], qd[i]);
            sink = sink + model.T(last).translation().x();
        }));
        bare_fk.push_back(NanosecondsPerCall([&](int i) {
            fk.JntToCart(kq[i], frame);
            sink = sink + frame.p.x();
        }));
        whole.push_back(NanosecondsPerCall([&](int i) {
            model.Update(q[i], qd[i]);
            sink = sink + model.M()(0, 0) + model.C()(0, 0) + model.g()(0) + model.c()(0)
                + model.J(last)(0, 0) + model.T(last).translation().x();
        }));
        bare_whole.push_back(NanosecondsPerCall([&](int i) {
            dynamics.JntToMass(kq[i], mass);
            dynamics.JntToGravity(kq[i], torques);
            double s = mass(0, 0) + torques(0);
            dynamics.JntToCoriolis(kq[i], kqd[i], torques);
            jacobian.JntToJac(kq[i], jac);
            fk.JntToCart(kq[i], frame);
            sink = sink + s + torques(0) + jac(0, 0) + frame.p.x();
        }));
    }

    const double a = Median(update_t), b = Median(bare_fk), c = Median(whole), d = Median(bare_whole);
    std::printf("dynamics model of a %u-joint arm, last link \"%s\", median of %d rounds of %d states\n", dof,
        last.c_str(), rounds, kStates);
    std::printf(
        "Update + T            %8.0f ns   bare forward kinematics  %8.0f ns   ratio %.2f (target 1.5)\n", a,
        b, a / b);
    std::printf(
        "Update + M C g c J T  %8.0f ns   bare M, C.dq, g, J, FK   %8.0f ns   ratio %.2f (target 1.5)\n", c,
        d, c / d);
    return 0;
}
