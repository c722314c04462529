#pragma once

#include "platform/sql_connection.h"
#include "tests/scripting/bridge_test_support.h"
#include "tests/support/mariadb.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

inline QString Q(const std::string &s) { return QString::fromStdString(s); }

inline const QString kSep = QStringLiteral("/*------------------------------*/");

// A connection of the test account to the tests' own MariaDB server, handed to the SQL runner, with an
// empty table bridge_t (id, v). UI thread.
class SqlRunner : public testing::Test
{
protected:
    void SetUp() override
    {
        auto &server = testsupport::MariaDbServer::Shared();
        ASSERT_TRUE(server.running());
        connection.SetParam(QStringLiteral("HostName"),
                            Q(server.host()) + QLatin1Char(':') + QString::number(server.port()));
        connection.SetParam(QStringLiteral("Database"), Q(server.database()));
        connection.SetParam(QStringLiteral("User_Name"), Q(server.user()));
        connection.SetParam(QStringLiteral("Password"), Q(server.password()));
        QString error;
        ASSERT_TRUE(connection.Open(&error)) << error.toStdString();
        host.host().SQLConnection = &connection;
        Exec("DROP TABLE IF EXISTS bridge_t");
        Exec("CREATE TABLE bridge_t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(200)) CHARACTER SET utf8mb4");
    }

    void Exec(const char *sql)
    {
        SqlQuery q(connection);
        QString error;
        ASSERT_TRUE(q.Exec(QString::fromUtf8(sql), &error)) << error.toStdString();
    }

    QStringList Values()
    {
        SqlQuery q(connection);
        QString error;
        EXPECT_TRUE(q.Exec(QStringLiteral("SELECT v FROM bridge_t ORDER BY id"), &error)) << error.toStdString();
        QStringList out;
        for (const auto &row : q.Rows())
            out << (row[0] ? *row[0] : QStringLiteral("<null>"));
        return out;
    }

    // The connection's parameters for an account that the server's init_connect runs for (the test
    // account has every right, also the one to skip it); the account is made on first use.
    QStringList InitConnectAccount()
    {
        std::string error;
        EXPECT_TRUE(testsupport::MariaDbServer::Shared().RunAsRoot(
            {"CREATE USER IF NOT EXISTS 'quorvel_ic'@'127.0.0.1' IDENTIFIED BY 'ic'",
             "GRANT SELECT, INSERT, DELETE ON quorvel_test.* TO 'quorvel_ic'@'127.0.0.1'"},
            &error))
            << error;
        SqlConnection account;
        account.Params() = connection.Params();
        account.SetParam(QStringLiteral("User_Name"), QStringLiteral("quorvel_ic"));
        account.SetParam(QStringLiteral("Password"), QStringLiteral("ic"));
        return account.Params();
    }

    static QString Script(std::initializer_list<const char *> statements)
    {
        QStringList parts;
        for (const char *s : statements)
            parts << QString::fromUtf8(s);
        return parts.join(kSep);
    }

    TestBridgeHost host;
    SqlConnection connection;
};
