// A Qt-free source that includes Qt: the check must refuse it.
#include <QString>
