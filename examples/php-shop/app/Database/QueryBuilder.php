<?php
namespace App\Database;

/** Just enough of a query builder for paged lists. */
class QueryBuilder
{
    private $sql;
    private $limit;
    private $offset = 0;

    public static function newQuery($sql)
    {
        $query = new self();
        $query->sql = $sql;
        return $query;
    }

    public function forPage($page, $perPage)
    {
        $this->limit = (int) $perPage;
        $this->offset = ((int) $page - 1) * (int) $perPage;
        return $this;
    }

    public function get()
    {
        $statement = Db::pdo()->prepare($this->sql . ' LIMIT ? OFFSET ?');
        $statement->bindValue(1, $this->limit, \PDO::PARAM_INT);
        $statement->bindValue(2, $this->offset, \PDO::PARAM_INT);
        $statement->execute();
        return $statement->fetchAll(\PDO::FETCH_ASSOC);
    }
}
