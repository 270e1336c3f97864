// Decode faults and the daemon's refusals as LLRPStatus parameters.
#include "codec.h"

namespace llrpd::codec {

Status ParameterStatusOf(Status status) {
    if (status >= M_ParameterError && status <= M_UnknownField)
        return static_cast<Status>(status + 100);
    if (status == M_UnsupportedParameter) return P_UnsupportedParameter;
    return status;
}

Node StatusOf(Status status, std::string text) {
    return Node(P::LLRPStatus, {uint64_t{status}, std::move(text)});
}

Node StatusOf(const Fault& fault) {
    Status parameterStatus = ParameterStatusOf(fault.status);
    std::vector<Node> detail;
    if (fault.field >= 0) {
        detail.push_back(Node(P::FieldError, {uint64_t(fault.field), uint64_t{fault.fieldStatus}}));
    } else if (fault.offender != 0) {
        detail.push_back(
            Node(P::ParameterError, {uint64_t{fault.offender}, uint64_t{parameterStatus}}));
    }
    if (fault.path.empty()) {
        Node status = StatusOf(fault.status, fault.text);
        status.children = std::move(detail);
        return status;
    }
    // The innermost holder carries the problem itself when it is its own
    // field's or its own length's; otherwise it only holds the offender.
    Status innermost = fault.offender != 0 ? P_ParameterError : parameterStatus;
    Node inner(P::ParameterError, {uint64_t{fault.path.back()}, uint64_t{innermost}},
               std::move(detail));
    for (size_t i = fault.path.size() - 1; i-- > 0;) {
        inner = Node(P::ParameterError, {uint64_t{fault.path[i]}, uint64_t{P_ParameterError}},
                     {std::move(inner)});
    }
    Node status = StatusOf(M_ParameterError, fault.text);
    status.children.push_back(std::move(inner));
    return status;
}

}  // namespace llrpd::codec
