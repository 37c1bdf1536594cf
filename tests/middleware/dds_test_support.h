#pragma once

// Shared by the middleware tests: every participant is kept on loopback, every test gets topic names of
// its own, and waits are bounded polls.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace eprosima::fastdds::dds {
class DataWriter;
class DomainParticipant;
class Publisher;
} // namespace eprosima::fastdds::dds

namespace varnik::middleware2::test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// A domain of this test process (20 to 99, from its pid), away from domain 10 where the client and
// simulator suites run. Fewer foreign participants coming and going means less discovery churn, under
// which the library has been seen to trip its own liveliness assertion.
uint32_t TestDomain();

// "mw_test/<suite>/<test>_<pid>": concurrently running test processes never share a topic.
std::string UniqueTopic(const std::string& suffix = "");

// A bare loopback participant for tests that must see it deleted cleanly: deletion fails while any
// publisher, subscriber or topic is left on it.
class ScopedParticipant {
public:
    ScopedParticipant();
    ~ScopedParticipant();
    ScopedParticipant(const ScopedParticipant&) = delete;
    ScopedParticipant& operator=(const ScopedParticipant&) = delete;

    eprosima::fastdds::dds::DomainParticipant* get() const { return participant_; }
    // True when the library deleted the participant, i.e. nothing was left on it.
    bool DeleteIfEmpty();

private:
    eprosima::fastdds::dds::DomainParticipant* participant_;
};

// A writer on a topic that an endpoint under test already created on the same participant (a participant
// holds one topic object per name), with the reliability of the profile it must match.
class SameTopicWriter {
public:
    SameTopicWriter(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& dds_topic_name,
        bool reliable);
    ~SameTopicWriter();
    SameTopicWriter(const SameTopicWriter&) = delete;
    SameTopicWriter& operator=(const SameTopicWriter&) = delete;

    eprosima::fastdds::dds::DataWriter* writer() const { return writer_; }

private:
    eprosima::fastdds::dds::DomainParticipant* participant_;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
};

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace varnik::middleware2::test
