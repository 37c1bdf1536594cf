// The simulated arm at work: the ticking thread that moves the arm and publishes its states, one worker per
// request topic that answers requests in order, and the listeners that take what clients send.
#include <algorithm>

#include <fastdds/dds/subscriber/SampleInfo.hpp>

#include "arm_simulator_impl.h"

namespace varnik::sim {
namespace {

// How long a reply waits for the requesting participant's reply reader to match: a client that has just come
// up may write its first request before discovery has paired our reply writer with its reader, and a reply
// written then would be lost.
constexpr std::chrono::milliseconds kReplyMatchWait{1000};

// Keeps only the participant part of the matched reader's GUID. The matched-reader sets are keyed
// by it, and WaitForReader compares it with the prefix of the request's writer.
GuidPrefix_t PrefixOf(const dds::InstanceHandle_t& handle)
{
    eprosima::fastrtps::rtps::GUID_t guid;
    eprosima::fastrtps::rtps::iHandle2GUID(guid, handle);
    return guid.guidPrefix;
}

// Every reply names the request it answers (its related sample identity): all clients of the arm read the one
// reply topic, and a client drops the replies that name another client's request.
WriteParams AnswerTo(const SampleIdentity& request)
{
    // related_sample_identity is what lets a client pick out its own reply.
    WriteParams params;
    params.related_sample_identity(request);
    return params;
}

// Narrows each element to float and keeps the array size. The vector overload below converts
// element by element in the same way.
template <size_t N> std::array<float, N> ToFloats(const std::array<double, N>& in)
{
    std::array<float, N> out{};
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<float>(in[i]);
    return out;
}
std::vector<float> ToFloats(const std::vector<double>& in)
{
    return std::vector<float>(in.begin(), in.end());
}

// Drops the oldest entries until at most limit remain: with limit 3 and 4 entries, the first entry
// goes. A limit of 0 empties the list.
template <typename T> void Bounded(std::deque<T>& list, size_t limit)
{
    while (list.size() > limit)
        list.pop_front();
}

} // namespace

// wait_for with a predicate returns the predicate's last value. The result is false once stopping
// is set and true after the full duration. Notifies for new queue items wake the wait, but it goes
// back to sleep while stopping is false.
bool ArmSimulator::Impl::Sleep(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(queue_mu_);
    return !queue_cv_.wait_for(lock, duration, [this] { return stopping; });
}

// ---- periodic states
// ------------------------------------------------------------------------------------------

void ArmSimulator::Impl::TickLoop()
{
    // The floor of 1 ms keeps a zero or negative option from making a period that never advances.
    const auto rt_period = std::chrono::milliseconds(std::max(1, options.rt_states_period_ms));
    const auto stream_period = std::chrono::milliseconds(std::max(1, options.stream_period_ms));
    // The motion advances at least every 20 ms whatever the publishing periods, so slow publishing still
    // shows a smooth motion.
    const auto tick = std::min({rt_period, stream_period, std::chrono::milliseconds(20)});
    // All three schedules start at now, so the first pass publishes both kinds of sample.
    auto next_rt = Clock::now();
    auto next_stream = next_rt;
    auto next_tick = next_rt;
    oka_msgs::msg::RealtimeStates rt_msg;
    varnik_uma_msgs::msg::AllBasicStreamData stream_msg;
    while (true) {
        const auto now = Clock::now();
        std::optional<RealtimeSample> rt;
        std::optional<StreamSample> stream;
        std::shared_ptr<SpringEnd> spring_end;
        std::optional<std::array<double, 6>> wrench_override;
        std::optional<std::array<double, 7>> tcp_pose_override;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Copied under mu_ so the spring end can be used after mu_ is released.
            spring_end = spring;
            // The arm moves on every pass, whether or not anything is published.
            state.Step(now);
            if (now >= next_rt) {
                next_rt += rt_period;
                // A late pass does not fire repeatedly to catch up. With period 10, next_rt 100
                // and now 135, next_rt becomes 110; that is still behind, so it jumps to 145.
                if (next_rt < now)
                    next_rt = now + rt_period;
                if (!rt_paused) {
                    rt = state.realtime_sample();
                    if (reported_mode)
                        rt->ctrl_mode = *reported_mode;
                }
            }
            if (now >= next_stream) {
                next_stream += stream_period;
                if (next_stream < now)
                    next_stream = now + stream_period;
                if (!stream_paused)
                    stream = state.stream_sample(now);
            }
            wrench_override = reported_wrench;
            tcp_pose_override = reported_tcp_pose;
        }
        // The messages are filled and written after mu_ is released, because no DDS write happens
        // under a lock. rt_msg and stream_msg are reused across passes, so fields not set here
        // keep earlier values.
        if (rt) {
            rt_msg.system_status().program_running(rt->program_running);
            rt_msg.system_status().timeliness_failed(rt->timeliness_failed);
            rt_msg.system_status().ctrl_mode(rt->ctrl_mode);
            rt_msg.gripper_states().width(rt->gripper_width);
            rt_msg.gripper_states().force(rt->gripper_force);
            rt_msg.gripper_states().is_moving(rt->gripper_moving);
            rt_writer->write(&rt_msg);
        }
        if (stream) {
            auto& status = stream_msg.system_status();
            status.system_state(stream->system_state);
            status.safety_state(stream->safety_state);
            status.safety_inputs(stream->safety_inputs);
            status.digital_inputs(stream->digital_inputs);
            auto& joint = stream_msg.joint();
            const std::vector<float> position = ToFloats(stream->position);
            const std::vector<float> velocity = ToFloats(stream->velocity);
            const std::vector<float> torque = ToFloats(stream->torque);
            joint.link_position(position);
            // The motor values repeat the link values. torque_dot, torque_ext and torque_interact
            // are zero vectors sized to the joint count.
            joint.motor_position(position);
            joint.link_velocity(velocity);
            joint.motor_velocity(velocity);
            joint.torque(torque);
            joint.torque_dot(std::vector<float>(position.size(), 0.0f));
            joint.torque_ext(std::vector<float>(position.size(), 0.0f));
            joint.torque_interact(std::vector<float>(position.size(), 0.0f));
            joint.torque_des(torque);
            joint.temperature(ToFloats(stream->temperature));
            auto& cart = stream_msg.cartesian();
            // The override replaces only the published tcp_pose. The spring still gets the arm's
            // own pose.
            cart.tcp_pose(ToFloats(tcp_pose_override ? *tcp_pose_override : stream->tcp_pose));
            cart.flange_pose(ToFloats(stream->flange_pose));
            cart.tcp_velocity(ToFloats(stream->tcp_velocity));
            // The spring's end is updated here, with no lock of this arm held (see spring_end.h).
            std::array<float, 6> wrench
                = spring_end ? ToFloats(spring_end->WrenchInTcp(stream->tcp_pose)) : std::array<float, 6>{};
            if (wrench_override)
                wrench = ToFloats(*wrench_override);
            cart.ext_wrench_in_tcp(wrench);
            cart.ext_wrench_in_tcp_raw(wrench);
            // Wall-clock time is split into whole seconds and the nanosecond remainder: 12.345 s
            // becomes sec 12 and nanosec 345000000.
            const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
            stream_msg.server_time().sec(static_cast<int32_t>(secs.count()));
            stream_msg.server_time().nanosec(static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count()));
            stream_writer->write(&stream_msg);
        }
        next_tick += tick;
        // The same catch-up as the publishing schedules, so an overrun does not cause a burst of
        // passes.
        if (next_tick < Clock::now())
            next_tick = Clock::now() + tick;
        std::unique_lock<std::mutex> lock(queue_mu_);
        // Notifies for queued requests wake this wait, but the predicate keeps it waiting until
        // next_tick. The thread returns only when stopping is set.
        if (queue_cv_.wait_until(lock, next_tick, [this] { return stopping; }))
            return;
    }
}

// ---- requests
// -------------------------------------------------------------------------------------------------

ReplyRule ArmSimulator::Impl::TakeRule(std::map<uint16_t, ReplyRule>& rules, uint16_t id)
{
    // Taken under mu_ when a request is served, not when it arrives. A missing id yields
    // ReplyRule{}.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rules.find(id);
    if (it == rules.end())
        return ReplyRule{};
    ReplyRule rule = it->second;
    if (it->second.count > 0 && --it->second.count == 0)
        rules.erase(it);
    return rule;
}

void ArmSimulator::Impl::WaitForReader(const std::multiset<GuidPrefix_t>& readers, const GuidPrefix_t& from)
{
    // A request with no known writer is answered at once.
    if (from == GuidPrefix_t::unknown())
        return;
    std::unique_lock<std::mutex> lock(match_mu_);
    // Waits up to kReplyMatchWait for a reader of the requesting participant, or until a stop is
    // requested. The reply is written even if the wait times out.
    match_cv_.wait_for(lock, kReplyMatchWait, [&] { return readers.count(from) > 0 || stop_requested; });
}

void ArmSimulator::Impl::OperationsLoop()
{
    while (true) {
        std::pair<OperationsRequest, SampleIdentity> item;
        {
            std::unique_lock<std::mutex> lock(queue_mu_);
            // One worker per topic serves requests strictly in arrival order, so a delayed rule
            // holds back every later request on that topic. Once stopping is set, any requests
            // still queued are never served.
            queue_cv_.wait(lock, [this] { return stopping || !operations_queue.empty(); });
            if (stopping)
                return;
            item = std::move(operations_queue.front());
            operations_queue.pop_front();
        }
        ServeOperation(item.first, item.second);
    }
}

void ArmSimulator::Impl::DataLoop()
{
    while (true) {
        std::pair<DataRequest, SampleIdentity> item;
        {
            std::unique_lock<std::mutex> lock(queue_mu_);
            queue_cv_.wait(lock, [this] { return stopping || !data_queue.empty(); });
            if (stopping)
                return;
            item = data_queue.front();
            data_queue.pop_front();
        }
        ServeDataRequest(item.first, item.second);
    }
}

void ArmSimulator::Impl::ServeOperation(const OperationsRequest& request, const SampleIdentity& from)
{
    const ReplyRule rule = TakeRule(operations_rules, request.procedure_id);
    // A dropped request changes no state and gets no reply.
    if (rule.drop)
        return;
    OperationsReply reply;
    // A refused request leaves the state untouched and is answered with a default-constructed
    // reply.
    const auto carry_out = [&] {
        if (!rule.refuse) {
            std::lock_guard<std::mutex> lock(mu_);
            reply = state.HandleOperation(request, Clock::now());
        }
    };
    // act_before_delay applies the change before the delay, so the client can see the effect
    // before the reply arrives. Otherwise the change happens after the delay.
    if (rule.act_before_delay)
        carry_out();
    // Sleep returns false when the arm stops during the delay, and then no reply is sent.
    if (rule.delay.count() > 0 && !Sleep(rule.delay))
        return;
    if (!rule.act_before_delay)
        carry_out();
    auto msg = std::make_unique<oka_msgs::msg::RPCReply>();
    // reply_id lets a reply name a procedure other than the one requested.
    msg->procedure_id(rule.reply_id.value_or(request.procedure_id));
    msg->success(reply.success);
    msg->int_container(std::move(reply.ints));
    msg->float_container(std::move(reply.floats));
    msg->string_container(std::move(reply.strings));
    msg->file_container() = reply.file;
    auto& tool = msg->tool_params();
    tool.name(reply.tool.name);
    tool.mass(static_cast<float>(reply.tool.mass));
    tool.CoM(ToFloats(reply.tool.CoM));
    tool.inertia(ToFloats(reply.tool.inertia));
    tool.tcp_location(ToFloats(reply.tool.tcp_location));
    WaitForReader(operations_reply_readers, from.writer_guid().guidPrefix);
    // Held across the writes, so SetRequestEndpointsPresent cannot delete the writer in the middle
    // of one.
    std::lock_guard<std::mutex> endpoints(rpc_endpoints_mu_);
    if (operations_reply_writer == nullptr)
        return; // gone while this request waited: a restarting controller answers nothing
    // The foreign reply is written first and carries no related sample identity, so it names no
    // request. The real answer follows it.
    if (rule.foreign_reply_first) {
        auto foreign = std::make_unique<oka_msgs::msg::RPCReply>();
        foreign->procedure_id(*rule.foreign_reply_first);
        foreign->success(true);
        operations_reply_writer->write(foreign.get());
    }
    WriteParams params = AnswerTo(from);
    operations_reply_writer->write(msg.get(), params);
}

void ArmSimulator::Impl::ServeDataRequest(const DataRequest& request, const SampleIdentity& from)
{
    const ReplyRule rule = TakeRule(data_rules, request.request_id);
    if (rule.drop)
        return;
    DataReply reply;
    const auto carry_out = [&] {
        if (!rule.refuse) {
            std::lock_guard<std::mutex> lock(mu_);
            reply = state.HandleDataRequest(request.request_id, Clock::now());
        }
    };
    if (rule.act_before_delay)
        carry_out();
    if (rule.delay.count() > 0 && !Sleep(rule.delay))
        return;
    if (!rule.act_before_delay)
        carry_out();
    varnik_uma_msgs::msg::RPCReply msg;
    msg.request_id(static_cast<uint16_t>(rule.reply_id.value_or(request.request_id)));
    msg.success(reply.success);
    msg.string_container(std::move(reply.strings));
    msg.float_container(std::move(reply.floats));
    // The wait comes before rpc_endpoints_mu_ is taken, so it never holds that lock.
    WaitForReader(data_reply_readers, from.writer_guid().guidPrefix);
    std::lock_guard<std::mutex> endpoints(rpc_endpoints_mu_);
    if (data_reply_writer == nullptr)
        return; // gone while this request waited: a restarting controller answers nothing
    if (rule.foreign_reply_first) {
        varnik_uma_msgs::msg::RPCReply foreign;
        foreign.request_id(static_cast<uint16_t>(*rule.foreign_reply_first));
        foreign.success(true);
        data_reply_writer->write(&foreign);
    }
    WriteParams params = AnswerTo(from);
    data_reply_writer->write(&msg, params);
}

// ---- listeners
// ------------------------------------------------------------------------------------------------

void ArmSimulator::Impl::OnHeartbeat(dds::DataReader* reader)
{
    std_msgs::msg::Bool msg;
    dds::SampleInfo info;
    // Drains every pending sample. Samples without valid data, such as state-change notices, are
    // skipped.
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++heartbeats;
        heartbeat_times.push_back(Clock::now());
        Bounded(heartbeat_times, options.record_limit);
    }
}

void ArmSimulator::Impl::OnMotionCommand(dds::DataReader* reader)
{
    oka_msgs::msg::MotionCommands msg;
    dds::SampleInfo info;
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        MotionCommand command;
        command.sequence_num = msg.sequence_num();
        const auto& j = msg.joint_commands();
        command.joint = {j.torque(), j.position(), j.velocity(), j.acceleration(), j.max_vel(), j.max_acc(),
            j.disable_gravity_comp(), j.disable_soft_limit()};
        const auto& c = msg.cartesian_commands();
        command.cartesian = {c.pose(), c.wrench(), c.velocity(), c.acceleration(), c.max_linear_vel(),
            c.max_angular_vel(), c.max_linear_acc(), c.max_angular_acc()};
        command.received = Clock::now();
        std::function<void(const MotionCommand&)> observer;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // continue leaves the braces and releases mu_. Dropped commands are neither counted
            // nor recorded.
            if (motion_commands_dropped)
                continue;
            state.OnMotionCommand(command);
            ++motion_count;
            motions.push_back(command);
            Bounded(motions, options.record_limit);
            observer = motion_observer;
        }
        // Called outside mu_ with the copies taken above.
        if (observer)
            observer(command);
    }
}

void ArmSimulator::Impl::OnOperationsRequest(dds::DataReader* reader)
{
    dds::SampleInfo info;
    // request_buffer is reused for every sample and read only by this listener.
    while (reader->take_next_sample(request_buffer.get(), &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        const auto& m = *request_buffer;
        OperationsRequest request;
        request.procedure_id = m.procedure_id();
        request.int_args = m.int_args();
        request.float_args = m.float_args();
        request.string_args = m.string_args();
        request.long_string_arg = m.long_string_arg().to_string();
        request.file_arg = m.file_arg().to_string();
        const auto& t = m.tool_params();
        request.tool_params.name = t.name();
        request.tool_params.mass = t.mass();
        std::copy(t.CoM().begin(), t.CoM().end(), request.tool_params.CoM.begin());
        std::copy(t.inertia().begin(), t.inertia().end(), request.tool_params.inertia.begin());
        std::copy(t.tcp_location().begin(), t.tcp_location().end(), request.tool_params.tcp_location.begin());
        request.received = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Recorded before queuing, so requests() also lists requests that are never answered
            // because of stopping or a drop rule.
            requests.push_back(request);
            Bounded(requests, options.record_limit);
        }
        {
            std::lock_guard<std::mutex> lock(queue_mu_);
            // After stopping, new requests are recorded but not queued.
            if (!stopping)
                operations_queue.emplace_back(std::move(request), info.sample_identity);
        }
        // notify_all wakes both workers, the ticker and any Sleep; each re-checks its own
        // predicate.
        queue_cv_.notify_all();
    }
}

void ArmSimulator::Impl::OnDataRequest(dds::DataReader* reader)
{
    varnik_uma_msgs::msg::RPCRequest msg;
    dds::SampleInfo info;
    while (reader->take_next_sample(&msg, &info) == ReturnCode_t::RETCODE_OK) {
        if (!info.valid_data)
            continue;
        DataRequest request{msg.request_id(), Clock::now()};
        {
            std::lock_guard<std::mutex> lock(mu_);
            data_requests.push_back(request);
            Bounded(data_requests, options.record_limit);
        }
        {
            std::lock_guard<std::mutex> lock(queue_mu_);
            if (!stopping)
                data_queue.emplace_back(request, info.sample_identity);
        }
        queue_cv_.notify_all();
    }
}

void ArmSimulator::Impl::OnMatch(
    std::multiset<GuidPrefix_t>& readers, const dds::PublicationMatchedStatus& status)
{
    {
        std::lock_guard<std::mutex> lock(match_mu_);
        const GuidPrefix_t prefix = PrefixOf(status.last_subscription_handle);
        // The sets are multisets. A participant with two matched readers stays present until both
        // unmatch, because each unmatch erases only one entry.
        if (status.current_count_change > 0) {
            readers.insert(prefix);
        } else if (status.current_count_change < 0) {
            auto it = readers.find(prefix);
            if (it != readers.end())
                readers.erase(it);
        }
    }
    // Wakes WaitForReader and WaitForClient after match_mu_ is released.
    match_cv_.notify_all();
}

// ---- facade: events
// ---------------------------------------------------------------------------------------------

bool ArmSimulator::EmitEvent(const Event& event)
{
    // Returns false before Start. After that it returns the writer's result, and no lock is held
    // during the write.
    if (!impl_->started)
        return false;
    varnik_uma_msgs::msg::EventLog msg;
    msg.level(event.level);
    msg.id(event.id);
    msg.description(event.description);
    msg.consequences(event.consequences);
    msg.probable_causes(event.probable_causes);
    msg.recommended_actions(event.recommended_actions);
    return impl_->event_writer->write(&msg);
}

} // namespace varnik::sim
