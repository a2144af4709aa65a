// The broker URLs monitor --mqtt and listen accept, and the ones they refuse
// before anything connects.
#include <gtest/gtest.h>

#include "errors.hpp"
#include "mqtt/mqtt_url.hpp"

namespace {

using tool::MqttTopicKind;
using tool::parse_mqtt_url;

// One row of the table: a URL, the kind of topic it is parsed for, and the parts that must come
// out. An empty `user` stands for a URL that names none.
struct Accepted {
    const char *text;
    MqttTopicKind kind;
    bool tls;
    const char *user, *host;
    // The expected port even where the URL gives none: then 1883 for mqtt and 8883 for mqtts.
    unsigned port;
    const char *topic;
};

TEST(MqttUrl, Accepted)
{
    const Accepted cases[] = {
        {"mqtt://localhost/lab/rig1", MqttTopicKind::prefix, false, "", "localhost", 1883,
         "lab/rig1"},
        {"mqtt://ops@10.0.0.2:1884/rig", MqttTopicKind::prefix, false, "ops", "10.0.0.2", 1884,
         "rig"},
        {"mqtts://broker.lab/a/b/c", MqttTopicKind::prefix, true, "", "broker.lab", 8883, "a/b/c"},
        {"mqtts://u@[::1]:8884/x", MqttTopicKind::prefix, true, "u", "::1", 8884, "x"},
        {"mqtt://[fe80::1]/x", MqttTopicKind::prefix, false, "", "fe80::1", 1883, "x"},
        {"mqtt://h/lab/+", MqttTopicKind::filter, false, "", "h", 1883, "lab/+"},
        {"mqtt://h/lab/#", MqttTopicKind::filter, false, "", "h", 1883, "lab/#"},
        {"mqtt://h/#", MqttTopicKind::filter, false, "", "h", 1883, "#"},
        {"mqtt://h/+/rig", MqttTopicKind::filter, false, "", "h", 1883, "+/rig"},
        {"mqtt://h/lab/rig7", MqttTopicKind::filter, false, "", "h", 1883, "lab/rig7"},
        {"mqtt://h/lab/r\xC3\xA9gie", MqttTopicKind::prefix, false, "", "h", 1883,
         "lab/r\xC3\xA9gie"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A refusal throws out of the loop and ends the test, so the rows after it are not tried.
        const auto url = parse_mqtt_url("--mqtt", c.text, c.kind);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.user, c.user);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.topic, c.topic);
    }
}

TEST(MqttUrl, Refused)
{
    // Ports 0 and 65536 lie just outside the range 1 to 65535. `lab/+` and `lab/#` are refused
    // only as prefixes; the table above accepts both as filters. In a filter a wildcard must fill
    // a whole level, and `#` must be the last one.
    const std::pair<const char *, MqttTopicKind> cases[] = {
        {"", MqttTopicKind::prefix},
        {"http://h/x", MqttTopicKind::prefix},
        {"mqtt://h", MqttTopicKind::prefix},
        {"mqtt://h/", MqttTopicKind::prefix},
        {"mqtt:///x", MqttTopicKind::prefix},
        {"mqtt://h:0/x", MqttTopicKind::prefix},
        {"mqtt://h:65536/x", MqttTopicKind::prefix},
        {"mqtt://h:/x", MqttTopicKind::prefix},
        {"mqtt://h:12a/x", MqttTopicKind::prefix},
        {"mqtt://@h/x", MqttTopicKind::prefix},
        {"mqtt://[::1/x", MqttTopicKind::prefix},
        {"mqtt://[::1]x/x", MqttTopicKind::prefix},
        {"mqtt://h/lab/+", MqttTopicKind::prefix},
        {"mqtt://h/lab/#", MqttTopicKind::prefix},
        {"mqtt://h/lab//rig", MqttTopicKind::prefix},
        {"mqtt://h/lab/", MqttTopicKind::prefix},
        {"mqtt://h//lab", MqttTopicKind::prefix},
        {"mqtt://h/$SYS/x", MqttTopicKind::prefix},
        {"mqtt://h/a\nb", MqttTopicKind::prefix},
        {"mqtt://h/lab/\xC2\x85", MqttTopicKind::prefix}, // a C1 control
        {"mqtt://h/lab/\xFF", MqttTopicKind::prefix},
        {"mqtt://h/lab/\xEF\xBF\xBF", MqttTopicKind::prefix},   // a non-character
        {"mqtt://h/lab/\xED\xA0\x80/+", MqttTopicKind::filter}, // a surrogate
        {"mqtt://h/lab/r+", MqttTopicKind::filter},
        {"mqtt://h/lab/#/x", MqttTopicKind::filter},
        {"mqtt://h/lab/a#", MqttTopicKind::filter},
        {"mqtt://h/lab//+", MqttTopicKind::filter},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        try {
            parse_mqtt_url("--mqtt", c.first, c.second);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const tool::UsageError &e) {
            // The text is shown back, but no control character (a line
            // break, a terminal's escape) nor a byte that is not UTF-8.
            const std::string what = e.what();
            // Stricter than UTF-8: only printable ASCII, 0x20 to 0x7E, passes, so even a
            // well-formed accented letter may not appear raw in the message.
            for (const unsigned char b : what)
                EXPECT_TRUE(b >= 0x20 && b < 0x7F) << what;
        }
    }
}

TEST(MqttUrl, PasswordInUrlNamesWhereItGoes)
{
    try {
        parse_mqtt_url("--mqtt", "mqtt://ops:secret@h/x", MqttTopicKind::prefix);
        FAIL() << "a password in the URL was accepted";
    } catch (const tool::UsageError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("ZORVANE_MQTT_PASSWORD"), std::string::npos) << what;
        // The message therefore cannot repeat this URL whole.
        EXPECT_EQ(what.find("secret"), std::string::npos) << "the password was echoed: " << what;
    }
}

TEST(MqttUrl, LongTopicRefused)
{
    // MQTT carries a topic's length in two bytes, so 65535 is the most it can hold; 70000 plain
    // letters break no other rule.
    EXPECT_THROW(
        parse_mqtt_url("--mqtt", "mqtt://h/" + std::string(70000, 'a'), MqttTopicKind::prefix),
        tool::UsageError);
}

} // namespace
