// PyloCriteria: the key of a selection test on one party of a message (see
// PyloRecipient), used by the manager's sender and recipient criteria.
//
// Each key names the party field it tests and what the criteria item "#"
// stands for: the display name and the address of the party's mail recipient
// ("#" is the empty text), the site, the company folder and the application
// ("#" is the local site, company folder and application short name), and the
// company folder taken literally ("#" is the empty text). Any other value is
// a valid key that tests an empty field. A plain enumeration, no operation.
#pragma once

enum PyloCriteria : int {
    CriteriaName = 0,
    CriteriaAddress = 1,
    CriteriaSite = 2,
    CriteriaFolder = 3,
    CriteriaApp = 4,
    CriteriaFolderLiteral = 5,
};
