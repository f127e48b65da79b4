#pragma once
// The signed-in user as the restore models see it: the owner at the end of a restore's weak partner
// reference, alive while the sign-in lasts. Its accounts, keys and sign-in live with the user model itself.

namespace Ulvo {

class UserModel {
public:
    virtual ~UserModel() = default;
};

}  // namespace Ulvo
