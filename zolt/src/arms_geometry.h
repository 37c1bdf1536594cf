#pragma once

// What one self-collision monitor cycle measures, apart from the thread: both arms' dynamics models for the
// link poses and the collision model of their meshes. Given the two arms' joint states, it places every mesh
// link in the world frame and says whether the arms are closer than a distance, or why that cannot be known.
// Everything is built once; a measurement only moves transforms (the link names and pose vectors are
// allocated here, not per cycle), and a cycle that can measure allocates nothing of its own.
//
// One thread at a time (the monitor's, after construction on the caller's).

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "varnik/oka/data_types.h"
#include "varnik/oka/model.h"
#include "varnik/zolt/robot2robot_collision.h"

namespace varnik::oka {
class Robot;
}

namespace varnik::zolt {

// Why a cycle could not measure the distance between the arms.
enum class Blindness {
    kNotConnected, // the arm's client has lost it
    kNoStates, // no stream sample has arrived from the arm yet
    kStaleStates, // the arm's latest stream sample is older than the bound
    kModelFailed, // the arm's dynamics model refused its states (the detail says how)
    kPoseNotFinite, // a link pose of the arm is not finite
    kDistanceNotFinite, // the distance itself (no arm in particular)
};

// What one cycle found: the arms closer than the distance or not, or the causes that kept it from knowing.
struct Measurement {
    enum class Arm { kLeft, kRight, kNeither };
    struct Cause {
        Blindness blindness = Blindness::kNotConnected;
        Arm arm = Arm::kNeither;
        std::string detail; // kModelFailed only
    };

    bool measured() const { return cause_count == 0; }
    // Keeps the first two causes; a cycle has at most one per arm, or the distance's alone.
    void Add(Blindness blindness, Arm arm, std::string detail = {})
    {
        if (cause_count < causes.size()) {
            causes[cause_count++] = Cause{blindness, arm, std::move(detail)};
        }
    }

    // Meaningful only when measured.
    bool imminent = false;
    std::array<Cause, 2> causes{};
    std::size_t cause_count = 0;
};

class ArmsGeometry {
public:
    using Clock = std::chrono::steady_clock;
    using Translations = std::pair<std::array<double, 3>, std::array<double, 3>>;
    using States = std::pair<oka::RobotStates, oka::RobotStates>;

    // One model per arm (each fetches its arm's URDF), then the meshes of the two URDF files (left, right).
    // Every mesh link must be a link of its arm's model; each link whose collision elements are left out of
    // the collision model is named in one warning line. The robots must outlive the geometry.
    // Throws: whatever building a model or the collision model throws, unchanged; std::runtime_error
    // "[varnik::zolt::SelfCollisionMonitor] The left robot's dynamics model has no link [<name>], which
    // carries a collision mesh" (or "right robot's").
    ArmsGeometry(const oka::Robot& first, const oka::Robot& second, const Translations& translations_in_world,
        const std::pair<std::string, std::string>& urdf_paths);

    // One cycle: whether both arms can be measured at `now` (connected, a stream sample no older than
    // `stale_after`), then, only if so, their states from `states()` measured against `min_distance`. The
    // arrival times are read before the states, so the states measured are at least as fresh as checked.
    // Throws only what `states()` throws.
    template <typename StatesQuery>
    Measurement MeasureCycle(
        Clock::time_point now, Clock::duration stale_after, StatesQuery&& states, double min_distance)
    {
        Measurement measurement;
        CheckArms(now, stale_after, measurement);
        if (measurement.measured()) {
            Measure(states(), min_distance, measurement);
        }
        return measurement;
    }

    // The steps of MeasureCycle on their own. CheckArms adds a cause per arm that cannot be measured; Measure
    // places the links and measures, adding the causes that kept it from knowing.
    void CheckArms(Clock::time_point now, Clock::duration stale_after, Measurement& measurement) const;
    void Measure(const States& states, double min_distance, Measurement& measurement);

    // Parts of Measure, for measuring them. Both throw what the models throw.
    void UpdateModels(const States& states);
    void PlaceLinks();

    Robot2RobotCollision& collision() { return collision_; }

private:
    // Released in reverse: the models first, then the collision model.
    Robot2RobotCollision collision_;
    const oka::Robot* first_;
    const oka::Robot* second_;
    std::unique_ptr<oka::Model> first_model_;
    std::unique_ptr<oka::Model> second_model_;
    Translations translations_in_world_;
    std::vector<std::string> left_names_, right_names_;
    std::vector<Eigen::Isometry3d> left_poses_, right_poses_;
};

} // namespace varnik::zolt
