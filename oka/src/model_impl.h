#pragma once

// Private implementation of varnik::oka::Model. The facade forwards every member here. Files:
//   model.cpp            construction, loading, the evaluations, the controller's reachability and score
//   model_multibody.*    URDF text to bodies and chain (what a load builds)
//   model_data.*         joint state, frames and solvers (what an update changes)
//   model_urdf_sync.*    rewriting a URDF template with the arm's joint origins
//
// A load builds a new Multibody and its MultibodyData aside and swaps both in only when every step has
// succeeded, so a failed Reload leaves the previous model whole.

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "model_data.h"
#include "model_multibody.h"
#include "varnik/oka/model.h"
#include "varnik/oka_impl/oka_client.h"

namespace varnik::oka {

class Model::Impl {
public:
    Impl(std::shared_ptr<oka_impl::OKAClient> client, std::size_t dof, const Eigen::Vector3d& gravity);
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void Reload();
    void SyncURDF(const std::string& path);
    void Update(const std::vector<double>& positions, const std::vector<double>& velocities);
    // Index of the body named `link`; std::invalid_argument "[varnik::oka::Model::<member>] The specified
    // link [<link>] does not exist" when there is none.
    int RequireBody(const char* member, const std::string& link) const;
    std::pair<bool, std::vector<double>> reachable(
        const std::array<double, 7>& pose, const std::vector<double>& seed_positions, bool flag) const;
    std::pair<double, double> configuration_score() const;

    // The arm's URDF text: the reply's strings joined in order. Any status below a fault counts.
    bool FetchUrdf(std::string& text) const;

    // Copied from the robot at construction: the model never reads the Robot again.
    const std::shared_ptr<oka_impl::OKAClient> client;
    const std::size_t dof;
    const Eigen::Vector3d gravity;

    // Replaced together by a successful load; data refers to multibody.
    std::unique_ptr<Multibody> multibody;
    std::unique_ptr<MultibodyData> data;
};

} // namespace varnik::oka
