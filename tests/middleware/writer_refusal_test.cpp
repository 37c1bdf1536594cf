// A process of its own: it loads a default writer profile that the library refuses (liveliness lease not
// longer than its announcement period), so every data writer creation in this process fails. Both
// profiles keep that field from the publisher's defaults, so both reach the writer step and fail there.

#include <cstring>
#include <stdexcept>
#include <string>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <gtest/gtest.h>

#include "dds_test_support.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik/middleware2/fastdds_publisher.h"

namespace varnik::middleware2 {
namespace {

constexpr const char* kRefusedWriterProfile = R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <data_writer profile_name="refused_writer" is_default_profile="true">
    <qos>
      <liveliness>
        <kind>AUTOMATIC</kind>
        <lease_duration><sec>1</sec></lease_duration>
        <announcement_period><sec>2</sec></announcement_period>
      </liveliness>
    </qos>
  </data_writer>
</profiles>)";

class WriterRefusalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->load_XML_profiles_string(
                      kRefusedWriterProfile, std::strlen(kRefusedWriterProfile)),
            eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
    }

    test::ScopedParticipant participant_;
};

// The failing instance keeps its publisher and topic and deletes both on destruction.
TEST_F(WriterRefusalTest, BothProfilesFailAtTheWriterAndLeaveNothingBehind)
{
    for (bool realtime : {true, false}) {
        SCOPED_TRACE(realtime ? "realtime" : "default");
        const std::string name = test::UniqueTopic(realtime ? "_rt" : "_default");
        FastDDSPublisher<std_msgs::msg::BoolPubSubType> publisher(participant_.get(), name);
        try {
            if (realtime) {
                publisher.InitializeRealtimeSocketProfile(false);
            } else {
                publisher.InitializeDefaultProfile(10);
            }
            ADD_FAILURE() << "writer created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create DDS data writer");
        }
        EXPECT_EQ(publisher.writer(), nullptr);
        EXPECT_NE(participant_.get()->lookup_topicdescription("rt/" + name), nullptr);
    }
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

} // namespace
} // namespace varnik::middleware2
