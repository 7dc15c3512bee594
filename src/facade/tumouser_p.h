#ifndef TUMOUSER_P_H
#define TUMOUSER_P_H

class QObject;
class TumoUser;

// What the library's own code reaches of a TumoUser beyond its public members; not exported.
class TumoUserAccess
{
public:
    // The account object behind user (a TumoUserInfo or one of its login types), for the widgets,
    // which borrow the host's TumoUser. It lives exactly as long as user: a QPointer to it tells
    // that the host destroyed the user, also when a new TumoUser has taken its address since. Null
    // for an unknown login type.
    static QObject* accountObject(const TumoUser& user);
};

#endif // TUMOUSER_P_H
