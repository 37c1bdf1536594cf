/*
 * Builds the arm's dynamics model from what the controller reports and answers queries on it.
 * Reload fetches the tool parameters and the URDF, checks the parsed joint count against the arm's
 * DoF, then builds a new Multibody and MultibodyData before replacing the old pair. Update
 * validates joint vectors and passes them to the data object. The matrix, Jacobian and pose
 * getters evaluate at the state of the last Update, or at all-zero joints after a Reload. Links
 * are looked up by name on every call. reachable and configuration_score are answered by the
 * controller over RPC and do not touch the local model.
 */
#include "varnik/oka/model.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "model_impl.h"
#include "model_messages.h"
#include "model_score.h"
#include "robot_checks.h"
#include "robot_impl.h"
#include "varnik/base/qel_frame.h"
#include "varnik/base/qel_state.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka {
namespace {

// True for an empty range, so an empty vector passes.
template <typename Values> bool AllFinite(const Values& values)
{
    for (double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

// The tool as a body: its frame is the TCP location in the flange frame; the controller gives the centre of
// mass in the flange frame and the inertia about it with axes parallel to the tool frame. Empty when the
// parameters cannot describe a body (a value that is not finite, a TCP quaternion of zero length).
std::optional<ToolBody> ToolBodyOf(const ToolParams& params)
{
    if (!std::isfinite(params.mass) || !AllFinite(params.CoM) || !AllFinite(params.inertia)
        || !AllFinite(params.tcp_location)) {
        return std::nullopt;
    }
    base::QelFrame frame;
    try {
        // The seven TCP values go to the frame as one pose vector; a pose it rejects makes the
        // tool unusable rather than failing the whole reload here.
        frame.setPoseVec(Eigen::Matrix<double, 7, 1>(params.tcp_location.data()));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    const auto& i = params.inertia; // xx, yy, zz, xy, xz, yz
    ToolBody tool;
    tool.mass = params.mass;
    // The controller gives the centre of mass in flange coordinates; the inverse TCP frame
    // re-expresses it in the tool frame that the body is attached by.
    tool.com = frame.inverse() * Eigen::Vector3d(params.CoM[0], params.CoM[1], params.CoM[2]);
    // Fills the symmetric matrix from six values, each product of inertia placed twice, e.g. xy =
    // i[3] goes to (0,1) and (1,0).
    tool.inertia << i[0], i[3], i[4], i[3], i[1], i[5], i[4], i[5], i[2];
    // The TCP pose in the flange frame becomes the fixed offset at which AddTool hangs the tool
    // segment.
    tool.frame.matrix() = frame.getHomo();
    return tool;
}

} // namespace

// ----- Model::Impl ----------------------------------------------------------------------------------------

Model::Impl::Impl(
    std::shared_ptr<oka_impl::OKAClient> client_in, std::size_t dof_in, const Eigen::Vector3d& gravity_in)
    : client(std::move(client_in))
    , dof(dof_in)
    , gravity(gravity_in)
{
}

Model::Impl::~Impl() = default;

bool Model::Impl::FetchUrdf(std::string& text) const
{
    std::vector<std::string> pieces;
    if (!_IsQelAccepted(client->operations_rpc.RequestStringList(oka_impl::procedure::kUrdf, pieces))) {
        return false;
    }
    // The caller's text is cleared only after an accepted reply, so a failed fetch leaves it
    // unchanged.
    text.clear();
    for (const auto& piece : pieces) {
        text += piece;
    }
    return true;
}

void Model::Impl::Reload()
{
    std::string tool_name;
    ToolParams tool_params;
    if (!_IsQelOk(client->operations_rpc.RequestToolParams("", tool_name, tool_params))) {
        throw std::runtime_error(ModelMessage("Failed to sync tool model data from server"));
    }
    std::optional<ToolBody> tool;
    // With the no-tool name the parameters are not read at all, and tool stays empty so the
    // multibody gets no tool segment.
    if (tool_name != kNoToolName) {
        tool = ToolBodyOf(tool_params);
        // Nothing has been replaced yet, so throwing here keeps the previous multibody and data in
        // use.
        if (!tool) {
            throw std::runtime_error(ModelMessage("Failed to sync tool model data from server"));
        }
    }
    spdlog::debug("[varnik::oka::Model::Reload] Synced tool model data from server");

    std::string urdf;
    if (!FetchUrdf(urdf)) {
        throw std::runtime_error(ModelMessage("Failed to sync robot model data from server"));
    }
    spdlog::debug("[varnik::oka::Model::Reload] Synced robot model data from server");

    // The arm's joints are checked before the tool is hung on them: a URDF of another arm is reported as
    // such, not as a missing flange.
    KDL::Tree tree = ParseUrdfTree(urdf);
    // The count is taken before the tool is added; its fixed joint would not count in any case.
    if (tree.getNrOfJoints() != dof) {
        throw std::logic_error(ModelMessage("Incorrect robot degrees of freedom parsed from URDF: ["
            + std::to_string(tree.getNrOfJoints()) + "], expecting [" + std::to_string(dof) + "]"));
    }
    // Can still throw, for a missing flange, a duplicate tool body or branching moving joints; the
    // old model is still in place at this point.
    auto next = std::make_unique<Multibody>(std::move(tree), tool);
    auto next_data = std::make_unique<MultibodyData>(*next, gravity);
    spdlog::debug(tool ? "[varnik::oka::Model] Robot tool detected, including new tool model"
                       : "[varnik::oka::Model] No end-effector tool installed");

    // The old data refers to the old multibody: it goes first.
    data = std::move(next_data);
    multibody = std::move(next);
    spdlog::debug("[varnik::oka::Model] Reload complete");
}

void Model::Impl::Update(const std::vector<double>& positions, const std::vector<double>& velocities)
{
    const std::size_t n = multibody->dof();
    // Every check runs before data is touched, so a rejected call leaves the previous joint state
    // in effect.
    if (positions.size() != n) {
        throw std::invalid_argument(
            ModelMessage("Update", "Size of input vector [positions] does not match robot DoF"));
    }
    if (velocities.size() != n) {
        throw std::invalid_argument(
            ModelMessage("Update", "Size of input vector [velocities] does not match robot DoF"));
    }
    if (!AllFinite(positions)) {
        throw std::invalid_argument(ModelMessage(
            "Update", "Input vector [positions] holds a value that is not a number or infinite"));
    }
    if (!AllFinite(velocities)) {
        throw std::invalid_argument(ModelMessage(
            "Update", "Input vector [velocities] holds a value that is not a number or infinite"));
    }
    data->Update(positions, velocities);
}

int Model::Impl::RequireBody(const char* member, const std::string& link) const
{
    const int body = multibody->BodyIndex(link);
    if (body < 0) {
        throw std::invalid_argument(ModelMessage(member, "The specified link [" + link + "] does not exist"));
    }
    return body;
}

std::pair<bool, std::vector<double>> Model::Impl::reachable(
    const std::array<double, 7>& pose, const std::vector<double>& seed_positions, bool flag) const
{
    // The seed is checked against the arm's DoF from construction, not the loaded chain, because
    // only the controller uses it.
    if (seed_positions.size() != dof) {
        throw std::invalid_argument(
            ModelMessage("reachable", "Size of input vector [seed_positions] does not match robot DoF"));
    }
    // The request carries 32-bit floats: a NaN or infinite value, or one the narrowing would saturate,
    // asks the controller about another pose than the caller's.
    const OperationScope scope("Model", "reachable");
    scope.CheckSendable(pose, "pose");
    scope.CheckSendable(seed_positions, "seed_positions");
    std::pair<bool, std::vector<double>> result;
    // The reply's flag and joint values are written straight into result.
    if (!_IsQelOk(client->operations_rpc.RequestReachability(pose, seed_positions, flag, result))) {
        throw std::runtime_error(ModelMessage("reachable", "No reply from the robot"));
    }
    return result;
}

std::pair<double, double> Model::Impl::configuration_score() const
{
    std::array<double, 3> first{};
    std::array<double, 3> second{};
    if (!_IsQelOk(client->data_rpc.RequestManipulability(first, second))) {
        throw std::runtime_error(ModelMessage("configuration_score", "No reply from the robot"));
    }
    // Only the third value of each reply is scored, each against its own band table.
    return {Score(kFirstScoreBands, first[2]), Score(kSecondScoreBands, second[2])};
}

// ----- Model ----------------------------------------------------------------------------------------------

Model::Model(const Robot& robot, const Eigen::Vector3d& gravity)
{
    // The checks run in order, so an empty Robot is reported before its client or type is looked
    // at.
    if (!robot.pimpl_) {
        throw std::runtime_error(ModelMessage("pimpl of Robot instance is empty"));
    }
    const Robot::Impl& arm = *robot.pimpl_;
    if (!arm.client) {
        throw std::runtime_error(ModelMessage("Failed to access Robot instance"));
    }
    // Refused before any RPC, so no model data is requested for this arm type.
    if (arm.robot_type == kRobotTypeCobaltine) {
        throw std::logic_error(ModelMessage("Cobaltine is not supported"));
    }
    // The client and DoF are copied here and the Robot is not read again. A Reload failure
    // propagates out of the constructor, so a Model only exists with a loaded multibody.
    pimpl_ = std::make_unique<Impl>(arm.client, arm.DoF(), gravity);
    pimpl_->Reload();
}

Model::~Model() = default;

void Model::Reload() { pimpl_->Reload(); }

void Model::SyncURDF(const std::string& path) { pimpl_->SyncURDF(path); }

void Model::Update(const std::vector<double>& positions, const std::vector<double>& velocities)
{
    pimpl_->Update(positions, velocities);
}

// M, C, g and c all use the positions and velocities of the last Update; a fresh Reload resets
// them to zero.
Eigen::MatrixXd Model::M() { return pimpl_->data->M(); }

Eigen::MatrixXd Model::C() { return pimpl_->data->C(); }

Eigen::VectorXd Model::g() { return pimpl_->data->g(); }

Eigen::VectorXd Model::c() { return pimpl_->data->c(); }

// The name is resolved before anything is evaluated, so an unknown link throws
// std::invalid_argument and computes nothing.
Eigen::MatrixXd Model::J(const std::string& link) { return pimpl_->data->J(pimpl_->RequireBody("J", link)); }

Eigen::MatrixXd Model::dJ(const std::string& link)
{
    return pimpl_->data->dJ(pimpl_->RequireBody("dJ", link));
}

Eigen::Isometry3d Model::T(const std::string& link)
{
    return pimpl_->data->T(pimpl_->RequireBody("T", link));
}

// Names come in the order the multibody visited the tree, depth first from the root.
std::vector<std::string> Model::link_names() const { return pimpl_->multibody->body_names(); }

std::pair<bool, std::vector<double>> Model::reachable(
    const std::array<double, 7>& pose, const std::vector<double>& seed_positions, bool flag) const
{
    return pimpl_->reachable(pose, seed_positions, flag);
}

std::pair<double, double> Model::configuration_score() const { return pimpl_->configuration_score(); }

} // namespace varnik::oka
